#pragma once

#include <cstddef>
#include <string_view>

namespace kelp::metrics {

// The metrics listener's request heads: a request line and fields, nothing more. It answers
// GET and HEAD of a few paths, so a head with a body is refused rather than read.
enum class HeadStatus {
  kIncomplete,  // no blank line yet, and below the limit
  kComplete,
  kTooLarge,    // no blank line within the limit
  kBad,         // malformed, not HTTP/1.0 or 1.1, or announces a body
};

struct Head {
  std::string_view Method;
  std::string_view Path;  // the target up to any "?"
  bool KeepAlive = false;
  std::size_t Length = 0;  // bytes of the head, blank line included
};

// Looks for one head at the start of buf, at most limit bytes long. Lines end in CRLF or LF.
// The views of *out point into buf. With searched (0 for a new head), a caller that adds bytes
// to buf between calls has the end looked for only in what is new: each byte is looked at once,
// however the head arrives.
HeadStatus ParseHead(std::string_view buf, std::size_t limit, Head* out,
                     std::size_t* searched = nullptr);

}  // namespace kelp::metrics
