#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

// How a header writes its text, for the header and its builder: lengths of seven bits a byte,
// the lowest first, and the limit that keeps places in it within 32 bits.
namespace kelp::http::headertext {

// The most bytes a length takes.
inline constexpr std::size_t kMaxLengthBytes = 10;
// The most bytes a header's text or a list of values may hold: places in it are 32 bits.
inline constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max();

// How many bytes the length n takes: seven bits a byte.
inline std::size_t LengthSize(std::uint64_t n) {
  std::size_t k = 1;
  for (; n >= 0x80; n >>= 7) ++k;
  return k;
}

// Writes the length n at out; returns the byte after it.
inline char* WriteLength(char* out, std::uint64_t n) {
  for (; n >= 0x80; n >>= 7) *out++ = static_cast<char>(0x80 | (n & 0x7f));
  *out++ = static_cast<char>(n);
  return out;
}

// Copies s to out; returns the byte after it.
inline char* CopyTo(char* out, std::string_view s) {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// What the values of a field say their length is: twice their bytes, plus one for a list.
inline std::uint64_t LengthsOf(std::size_t block_len, bool many) {
  return std::uint64_t{block_len} << 1 | (many ? 1 : 0);
}

// Throws std::length_error past kMaxText.
inline void CheckSize(std::size_t n) {
  if (n > kMaxText) throw std::length_error("header fields over 4 GiB");
}

}  // namespace kelp::http::headertext
