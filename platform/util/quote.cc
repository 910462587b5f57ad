/*
 * Turns bytes into double-quoted text in which whatever would not show plainly appears as a
 * backslash escape. Quote walks the input by decoded code point: decodeRune gives value and
 * length, then shortEscape, isPrintable and the size of the value pick the form. QuoteBytes looks
 * at single bytes and never decodes, so it writes a newline as \x0a where Quote writes \n.
 */
#include "platform/util/quote.h"

#include <cstdint>

namespace kelp::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char prefix, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeRune(std::string_view s, std::size_t i, uint32_t& r) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  std::size_t n;
  uint32_t min;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // min is the smallest value that needs n bytes; a smaller result is an overlong form. 0xC0 and
    // 0xC1 could only start such forms, so the ranges leave them out.
    n = 2, min = 0x80, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, r = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // A continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Code points shown as escapes although valid: controls, spaces other than U+0020, line and
// paragraph separators, format characters, private use and noncharacters.
bool isPrintable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x0600) return true;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x08E2 ||
      r == 0x1680 || r == 0x180E)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000)
    return false;
  return true;
}

// The backslash escapes that have a letter of their own.
const char* shortEscape(uint32_t r) {
  switch (r) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const std::size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next: C3 28 becomes \xc3 followed by
      // a plain "(".
      appendHex(out, 'x', static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    // Must come before the isPrintable test, which accepts '"' and '\' and would copy them
    // unescaped.
    if (const char* esc = shortEscape(r)) {
      out += esc;
    } else if (isPrintable(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x20 || r == 0x7F) {
      appendHex(out, 'x', r, 2);
    } else if (r < 0x10000) {
      appendHex(out, 'u', r, 4);
    } else {
      appendHex(out, 'U', r, 8);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || b > 0x7F) {
      appendHex(out, 'x', b, 2);
      continue;
    }
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace kelp::util
