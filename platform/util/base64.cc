#include "platform/util/base64.h"

#include <array>
#include <cstdint>

namespace kelp::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Per byte: its value for an alphabet character, else 64 or more.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xff);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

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
  // Groups of four alphabet characters, nearly every group of every text, go straight through;
  // from the first group with anything else (padding, a line break, a wrong byte) on, the
  // loop below judges character by character.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t i = 0, o = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const auto v = [&](std::size_t k) -> std::uint32_t {
      return kValues[static_cast<unsigned char>(text[i + k])];
    };
    const std::uint32_t a = v(0), b = v(1), c = v(2), d = v(3);
    if ((a | b | c | d) >= 64) break;
    const std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
    out[o++] = static_cast<char>(group >> 16);
    out[o++] = static_cast<char>(group >> 8 & 0xFF);
    out[o++] = static_cast<char>(group & 0xFF);
  }
  out.resize(o);
  text.remove_prefix(i);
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
