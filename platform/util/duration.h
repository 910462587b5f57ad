#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/util/error.h"

namespace kelp::util {

// Signed 64-bit nanoseconds, about 292 years either way.
using Duration = std::chrono::nanoseconds;

// Parses "1h30m", "1.5h", "-250ms", "0"; the three error texts name the whole value.
Result<Duration> ParseDuration(std::string_view text);
// "0s", "1.5µs", "250ms", "1m30s", "1h0m0s", "-5s".
std::string FormatDuration(Duration d);

}  // namespace kelp::util
