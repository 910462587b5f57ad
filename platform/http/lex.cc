#include "platform/http/lex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/http/header.h"

namespace kelp::http {

namespace {

// Every field name of every head is checked byte by byte: one load per byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

bool ValidFieldValue(std::string_view v) {
  // Every value of every head passes here: eight bytes per step. Each mask below has a byte's
  // top bit set exactly when that byte qualifies; no step carries into the next byte.
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kTop = 0x8080808080808080ULL;
  auto nonZero = [](std::uint64_t x) { return ((x & kLow7) + kLow7) | x; };
  const char* p = v.data();
  std::size_t n = v.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // Adding 0x60 to the low seven bits reaches the top bit from 0x20 up: 0x1f gives 0x7f, 0x20
    // gives 0x80. Or-ing in x lets bytes from 0x80 up pass.
    const std::uint64_t atLeast20 = ((x & kLow7) + 0x6060606060606060ULL) | x;
    // The xor leaves zero only in bytes equal to a tab, so the inverted test sets their top bit;
    // DEL is found the same way.
    const std::uint64_t tab = ~nonZero(x ^ 0x0909090909090909ULL);
    const std::uint64_t del = ~nonZero(x ^ kLow7);
    if ((((~atLeast20 & ~tab) | del) & kTop) != 0) return false;
  }
  return std::none_of(p, p + n, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool ValidHostValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != 0 && std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
                         std::string_view::npos;
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(const std::optional<ValuesView>& values, std::string_view token) {
  if (!values) return false;
  for (std::string_view rest : *values) {
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (EqualFold(TrimOWS(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsConnectionSpecific(std::string_view name) {
  return std::any_of(kConnectionSpecificFields.begin(), kConnectionSpecificFields.end(),
                     [name](std::string_view c) { return EqualFold(name, c); });
}

std::optional<int64_t> ParseContentLength(std::string_view v) {
  // Eighteen digits reach at most 10^18 - 1, below the int64 limit of about 9.2 * 10^18, so the
  // loop needs no overflow check.
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace kelp::http
