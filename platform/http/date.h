#pragma once

#include <ctime>
#include <string>

namespace kelp::http {

// IMF-fixdate of t: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::time_t t);

// IMF-fixdate of the current time; formatted at most once per second per thread. The text is
// the calling thread's and changes with its next call: use it before the coroutine waits.
const std::string& HTTPDateNow();

}  // namespace kelp::http
