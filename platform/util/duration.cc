/*
 * Converts between duration text and signed 64-bit nanoseconds. Parsing strips one sign, then
 * takes number and unit pairs off the front of the text and adds them to an unsigned total; the
 * sign is applied at the very end. Formatting goes the other way, from the unsigned magnitude,
 * whose size picks the unit. Both directions have to cope with a magnitude of 2^63, which exists
 * only on the negative side.
 */
#include "platform/util/duration.h"

#include <cstdint>

#include "platform/util/quote.h"

namespace kelp::util {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // micro sign U+00B5
    {"\xce\xbcs", 1000},  // Greek small letter mu U+03BC
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", 60ull * 1000 * 1000 * 1000},
    {"h", 3600ull * 1000 * 1000 * 1000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view orig) { return Error("time: invalid duration " + QuoteBytes(orig)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit, but only as a single "0" after the sign; "00" enters the loop and fails
  // there for want of a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);

    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so whole * 10 cannot wrap; the second test catches a last digit
      // that passes 2^63.
      if (whole > kLimit / 10) return invalid(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid(orig);
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // Up to 19 fraction digits are kept exactly; later ones lie far below a nanosecond.
    uint64_t frac = 0, scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // 10^19 is the largest power of ten a uint64_t holds, and frac stays below scale, so
        // neither wraps. Later digits still advance j and are consumed.
        if (scale < 10'000'000'000'000'000'000ull) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      has_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_frac) return invalid(orig);

    // The unit runs up to the next digit or point, so a sign or space inside the text lands in its
    // name: "1h-5m" gives the unit "h-".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + QuoteBytes(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const Unit& known : kUnits) {
      if (known.name == unit_text) unit = known.ns;
    }
    if (unit == 0) {
      return Error("time: unknown unit " + QuoteBytes(unit_text) + " in duration " +
                   QuoteBytes(orig));
    }

    // Dividing first keeps the product in range: for hours the quotient is 2562047, so 2562048h
    // stops here.
    if (whole > kLimit / unit) return invalid(orig);
    uint64_t part = whole * unit;
    // The product needs 128 bits, as frac can approach 10^19. For "1.5h", frac 5 and scale 10 give
    // 1800000000000 ns.
    if (frac > 0) {
      // Truncates: a fraction finer than one nanosecond is dropped.
      part += static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * unit / scale);
      if (part > kLimit) return invalid(orig);
    }
    total += part;  // both at most 2^63, so no wrap
    if (total > kLimit) return invalid(orig);
  }
  // Negated in 128 bits, since a total of 2^63 has no positive int64_t.
  if (neg) return Duration(static_cast<int64_t>(-static_cast<__int128>(total)));
  if (total > kLimit - 1) return invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Appends v with exactly `digits` fraction digits, trailing zeros (and a bare point) removed.
void appendFraction(std::string& out, uint64_t v, int digits) {
  std::string frac(static_cast<std::size_t>(digits), '0');
  // Fills from the right, which keeps leading zeros: v = 1 with 3 digits gives "001".
  for (int k = digits - 1; k >= 0; --k) {
    frac[static_cast<std::size_t>(k)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out.append(".").append(frac);
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned subtraction yields the magnitude even for the minimum int64_t, where plain negation
  // would overflow.
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u < 1000) {
    return out + std::to_string(u) + "ns";
  }
  if (u < 1000 * 1000) {
    out += std::to_string(u / 1000);
    appendFraction(out, u % 1000, 3);
    return out + "\xc2\xb5s";
  }
  if (u < 1000 * 1000 * 1000) {
    out += std::to_string(u / 1000000);
    appendFraction(out, u % 1000000, 6);
    return out + "ms";
  }
  const uint64_t secs = u / 1000000000, nanos = u % 1000000000;
  const uint64_t hours = secs / 3600, mins = secs / 60 % 60, rem = secs % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Tests the total seconds, not mins, so a full hour still prints its zero minutes: "1h0m0s".
  if (secs >= 60) out += std::to_string(mins) + "m";
  out += std::to_string(rem);
  appendFraction(out, nanos, 9);
  return out + "s";
}

}  // namespace kelp::util
