#pragma once

#include <string_view>

namespace kelp::http {

// Bytes of a body that content sniffing looks at.
inline constexpr std::size_t kSniffLen = 512;

// Media type of a body judged from its first 512 bytes by the WHATWG sniffing signatures:
// "text/html; charset=utf-8", "image/png", ...; "text/plain; charset=utf-8" for text without
// binary bytes, "application/octet-stream" when nothing matches.
std::string_view DetectContentType(std::string_view data);

}  // namespace kelp::http
