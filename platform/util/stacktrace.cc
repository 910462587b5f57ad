/*
 * Joins the symbol texts of up to 64 frames with newlines, stopping at the first line that would
 * pass the size limit.
 */
#include "platform/util/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace kelp::util {

std::string StackTrace() {
  constexpr std::size_t kMaxTrace = 65536;
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string trace;
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols gives null when it cannot allocate.
    std::string line = names ? names[i] : "?";
    if (trace.size() + line.size() + 1 > kMaxTrace) break;
    if (!trace.empty()) trace.push_back('\n');
    trace.append(line);
  }
  std::free(names);
  return trace;
}

}  // namespace kelp::util
