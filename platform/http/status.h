#pragma once

#include <string>
#include <string_view>

namespace kelp::http {

// The standard reason phrase of code ("OK" for 200); "" for a code without one.
std::string_view StatusText(int code);

// The phrase a status line carries: StatusText(code), or "status code N" when there is none.
std::string StatusPhrase(int code);

// Whether an answer with this status may carry a body (not 1xx, 204 or 304).
inline bool BodyAllowedForStatus(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

}  // namespace kelp::http
