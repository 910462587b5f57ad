#pragma once

#include <string>

namespace kelp::util {

// The call stack of the current thread, one frame a line, at most 65,536 bytes: what a
// handler fault's log line carries.
std::string StackTrace();

}  // namespace kelp::util
