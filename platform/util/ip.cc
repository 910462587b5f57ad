/*
 * Parses IP literals and CIDR networks into byte arrays and tests whether an address lies in a
 * network. One internal parser serves both public ones and reports whether the text was dotted
 * IPv4, which decides between a 4-byte and a 16-byte network. Masking happens once, at parse time,
 * and the membership test relies on it.
 */
#include "platform/util/ip.h"

#include <cstdio>

namespace kelp::util {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal fields, each 0..255 without a leading zero, and nothing else.
bool parseIPv4(std::string_view s, uint8_t* out) {
  int field = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size() || !isDigit(s[i])) return false;
    if (s[i] == '0' && i + 1 < s.size() && isDigit(s[i + 1])) return false;
    int v = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      v = v * 10 + (s[i] - '0');
      // Tested after every digit, so v never exceeds 2559 and a long run of digits cannot
      // overflow.
      if (v > 255) return false;
    }
    out[field++] = static_cast<uint8_t>(v);
    if (field == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// Writes groups from the front and notes where "::" stood; once the text ends, the groups after it
// are shifted to the back. On failure ip may hold a partial address.
bool parseIPv6(std::string_view s, IP& ip) {
  ip.fill(0);
  int ellipsis = -1;  // byte offset where "::" stands
  std::size_t i = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (i < 16) {
    std::size_t off = 0;
    uint32_t v = 0;
    for (; off < s.size() && hexValue(s[off]) >= 0; ++off) {
      // A fifth digit is refused even if all are zeros, which also keeps v within 16 bits.
      if (off >= 4) return false;
      v = v << 4 | static_cast<uint32_t>(hexValue(s[off]));
    }
    if (off == 0) return false;
    // The digits just read as hex belong to a decimal field. s has not moved yet, so parseIPv4
    // reads them again from the start.
    if (off < s.size() && s[off] == '.') {
      // The IPv4 tail takes the last four bytes, or any place when "::" fills the rest.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseIPv4(s, ip.data() + i)) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(v >> 8);
    ip[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (s.empty()) return false;  // a single colon at the end
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    // Move the groups after "::" to the end and zero the gap.
    const std::size_t n = i - static_cast<std::size_t>(ellipsis);
    // For "2001:db8::1", i is 6 and ellipsis 4, so n is 2 and gap 10: bytes 4 and 5 move to 14 and
    // 15, and bytes 4 to 13 become zero.
    const std::size_t gap = 16 - i;
    // Copies from the last byte down because the ranges can overlap: "::2:3:4:5:6:7:8" moves 14
    // bytes by only 2.
    for (std::size_t k = n; k-- > 0;)
      ip[static_cast<std::size_t>(ellipsis) + gap + k] = ip[static_cast<std::size_t>(ellipsis) + k];
    for (std::size_t k = 0; k < gap; ++k) ip[static_cast<std::size_t>(ellipsis) + k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

// Parses an IP literal; sets v4form when it was written in dotted IPv4 form.
std::optional<IP> parseIP(std::string_view s, bool& v4form) {
  IP ip{};
  v4form = false;
  // A colon anywhere makes it IPv6, even after a point. Text with neither also goes to parseIPv6,
  // which refuses it.
  for (char c : s) {
    if (c == '.') {
      v4form = true;
    } else if (c == ':') {
      v4form = false;
      break;
    }
  }
  if (v4form) {
    ip[10] = ip[11] = 0xFF;
    if (!parseIPv4(s, ip.data() + 12)) return std::nullopt;
    return ip;
  }
  if (!parseIPv6(s, ip)) return std::nullopt;
  return ip;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  bool v4form;
  return parseIP(text, v4form);
}

bool IsIPv4Mapped(const IP& ip) {
  for (int k = 0; k < 10; ++k) {
    if (ip[k] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

// Counts the leading one bits of each byte, which equals the prefix length only because ParseCIDR
// builds masks without holes.
int Network::PrefixLen() const {
  int n = 0;
  for (int k = 0; k < Len; ++k) {
    for (int bit = 7; bit >= 0 && (Mask[k] >> bit & 1); --bit) ++n;
  }
  return n;
}

bool Network::Contains(const IP& ip) const {
  const uint8_t* net = Addr.data();
  const uint8_t* mask = Mask.data();
  int len = Len;
  if (len == 16 && IsIPv4Mapped(Addr)) {
    net += 12;
    mask += 12;
    len = 4;
  }
  const uint8_t* addr = ip.data();
  int addr_len = 16;
  if (IsIPv4Mapped(ip)) {
    addr += 12;
    addr_len = 4;
  }
  if (len != addr_len) return false;
  for (int k = 0; k < len; ++k) {
    // Only the address is masked here; net must already have its host bits cleared.
    if ((addr[k] & mask[k]) != net[k]) return false;
  }
  return true;
}

std::string Network::String() const {
  std::string out;
  char buf[8];
  if (Len == 4) {
    for (int k = 0; k < 4; ++k) {
      if (k > 0) out.push_back('.');
      out += std::to_string(Addr[k]);
    }
  } else {
    for (int k = 0; k < 16; k += 2) {
      if (k > 0) out.push_back(':');
      std::snprintf(buf, sizeof buf, "%x", Addr[k] << 8 | Addr[k + 1]);
      out += buf;
    }
  }
  return out + "/" + std::to_string(PrefixLen());
}

Result<Network> ParseCIDR(std::string_view text) {
  Error fail("invalid CIDR address: " + std::string(text));
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail;
  bool v4form;
  const std::optional<IP> ip = parseIP(text.substr(0, slash), v4form);
  if (!ip) return fail;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty()) return fail;
  const int max_bits = v4form ? 32 : 128;
  int bits = 0;
  for (char c : digits) {
    if (!isDigit(c)) return fail;
    bits = bits * 10 + (c - '0');
    // Tested inside the loop, so bits cannot overflow, while leading zeros of any length pass.
    if (bits > max_bits) return fail;
  }
  Network n;
  n.Len = v4form ? 4 : 16;
  const uint8_t* src = v4form ? ip->data() + 12 : ip->data();
  for (int k = 0; k < n.Len; ++k) {
    const int left = bits - 8 * k;
    // For /14, byte 0 has left = 14 and gets 0xFF, byte 1 has left = 6 and gets 0xFC, and the
    // others get 0.
    n.Mask[k] = left >= 8 ? 0xFF : left <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - left));
    n.Addr[k] = src[k] & n.Mask[k];
  }
  return n;
}

}  // namespace kelp::util
