#include "platform/util/base64.h"

#include <cstdint>

namespace kelp::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16 |
                       static_cast<uint8_t>(data[i + 1]) << 8 | static_cast<uint8_t>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t left = data.size() - i;
  if (left > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(left == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int filled = 0;  // characters of the current group
  int pads = 0;    // "=" seen in the current group
  bool ended = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return std::nullopt;  // only line breaks may follow the padding
    if (c == '=') {
      if (filled + pads < 2) return std::nullopt;  // "=" in the first or second place
      ++pads;
      if (filled + pads == 4) ended = true;
      continue;
    }
    if (pads > 0) return std::nullopt;  // "=" in the third place needs a second "="
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++filled == 4) {
      out.push_back(static_cast<char>(acc >> 16 & 0xFF));
      out.push_back(static_cast<char>(acc >> 8 & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      filled = 0;
    }
  }
  if (ended) {
    acc <<= 6 * pads;
    out.push_back(static_cast<char>(acc >> 16 & 0xFF));
    if (pads == 1) out.push_back(static_cast<char>(acc >> 8 & 0xFF));
    return out;
  }
  if (filled != 0 || pads != 0) return std::nullopt;  // a last group without its padding
  return out;
}

}  // namespace kelp::util
