#pragma once

#include <string_view>

namespace kelp::util {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error as one write, so lines
// of concurrent callers never interleave.
void Log(std::string_view message);

// Logs message, then ends the process with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kelp::util
