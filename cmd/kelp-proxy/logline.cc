#include "cmd/kelp-proxy/logline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace kelp::cmd {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves in a JSON string: printable ASCII but quote and backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of s (at least 2 bytes long), or 0 when
// its first byte begins none: no overlong forms, surrogates or code points past U+10FFFF.
std::size_t sequenceLength(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return s.size() >= 2 && cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !cont(at(1)) || !cont(at(2))) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && at(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !cont(at(1)) || !cont(at(2)) || !cont(at(3))) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && at(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The record's writers put their bytes at p, which has room for the whole line (see
// kMaxLineBytes), and return the end: no capacity check per piece.
template <std::size_t N>
char* putLiteral(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

char* putBytes(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putEscape(char* p, unsigned code) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(code >> 12) & 15];
  p[3] = kHex[(code >> 8) & 15];
  p[4] = kHex[(code >> 4) & 15];
  p[5] = kHex[code & 15];
  return p + 6;
}

// d as exactly n digits, zeros in front.
char* putDigits(char* p, unsigned d, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + d % 10);
    d /= 10;
  }
  return p + n;
}

char* putInt(char* p, uint64_t v) {
  // Most counts of a record are 0 or small, most durations under a millisecond, and a
  // status has three digits.
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 1000) return putDigits(p, static_cast<unsigned>(v), v < 100 ? 2 : 3);
  return std::to_chars(p, p + 20, v).ptr;
}

// Nanoseconds as milliseconds with three decimals.
char* putMillis(char* p, int64_t ns) {
  if (ns < 0) ns = 0;
  const uint64_t us = static_cast<uint64_t>(ns) / 1000;
  p = putInt(p, us / 1000);
  *p++ = '.';
  return putDigits(p, static_cast<unsigned>(us % 1000), 3);
}

// The line's start up to its time's "Z": "{"time":"YYYY-MM-DDTHH:MM:SS.mmm". The text of
// the second is kept per thread: most records of a thread share it, and breaking a
// time down costs more than the rest of a record.
char* putTime(char* p, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  constexpr char kStart[] = "{\"time\":\"";
  constexpr std::size_t kLength = sizeof kStart - 1 + 20;
  thread_local int64_t cached_secs = INT64_MIN;
  thread_local char cached[kLength];
  if (secs != cached_secs) {
    std::tm tm{};
    const std::time_t tt = static_cast<std::time_t>(secs);
    gmtime_r(&tt, &tm);
    char* c = putLiteral(cached, kStart);
    c = putDigits(c, static_cast<unsigned>(tm.tm_year + 1900) % 10000, 4);
    *c++ = '-';
    c = putDigits(c, static_cast<unsigned>(tm.tm_mon + 1), 2);
    *c++ = '-';
    c = putDigits(c, static_cast<unsigned>(tm.tm_mday), 2);
    *c++ = 'T';
    c = putDigits(c, static_cast<unsigned>(tm.tm_hour), 2);
    *c++ = ':';
    c = putDigits(c, static_cast<unsigned>(tm.tm_min), 2);
    *c++ = ':';
    c = putDigits(c, static_cast<unsigned>(tm.tm_sec), 2);
    *c = '.';
    cached_secs = secs;
  }
  std::memcpy(p, cached, kLength);
  return putDigits(p + kLength, static_cast<unsigned>(frac), 3);
}

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

void store64(char* p, uint64_t w) { std::memcpy(p, &w, 8); }

uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

void store32(char* p, uint32_t w) { std::memcpy(p, &w, 4); }

// Sixteen bytes, compared all at once (SSE2 or NEON, as the compiler finds).
using Bytes16 = signed char __attribute__((vector_size(16)));

// Whether the two words hold plain bytes only.
bool plain16(uint64_t a, uint64_t b) {
  const uint64_t words[2] = {a, b};
  Bytes16 v;
  std::memcpy(&v, words, 16);
  // Bytes from 0x80 up are negative here.
  const Bytes16 bad = (v < 0x20) | (v == 0x7F) | (v == '"') | (v == '\\');
  uint64_t flags[2];
  std::memcpy(flags, &bad, 16);
  return (flags[0] | flags[1]) == 0;
}

// Puts the escaped bytes of s from i on, without quotes: at most six for each byte.
char* putEscapedFrom(char* p, std::string_view s, std::size_t i) {
  const char* in = s.data() + i;
  const char* const end = s.data() + s.size();
  for (;;) {
    while (end - in >= 16) {
      const uint64_t a = load64(in);
      const uint64_t b = load64(in + 8);
      if (!plain16(a, b)) break;
      store64(p, a);
      store64(p + 8, b);
      p += 16;
      in += 16;
    }
    while (in != end && kPlain[static_cast<unsigned char>(*in)]) *p++ = *in++;
    if (in == end) return p;
    const unsigned char c = static_cast<unsigned char>(*in);
    if (c == '"' || c == '\\') {
      p[0] = '\\';
      p[1] = static_cast<char>(c);
      p += 2;
      ++in;
    } else if (c < 0x80) {
      p = putEscape(p, c);
      ++in;
    } else if (const std::size_t n = sequenceLength({in, static_cast<std::size_t>(end - in)});
               n == 0) {
      p = putLiteral(p, "\xEF\xBF\xBD");
      ++in;
    } else {
      const unsigned char c1 = static_cast<unsigned char>(in[1]);
      if (c == 0xC2 && c1 < 0xA0) {
        p = putEscape(p, c1);  // U+0080..U+009F, the C1 controls
      } else if (c == 0xE2 && c1 == 0x80 && (static_cast<unsigned char>(in[2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end a line for some readers.
        p = putEscape(p, 0x2000 | (static_cast<unsigned char>(in[2]) - 0x80));
      } else {
        p = putBytes(p, {in, n});
      }
      in += n;
    }
  }
}

// Puts the escaped bytes of s, without quotes. Most texts are plain throughout: they are
// checked and copied sixteen bytes a step, the last step overlapping the one before (under
// sixteen bytes two overlapping words or half words, under four each byte); from the first
// step that is not plain on, byte by byte.
char* putEscaped(char* p, std::string_view s) {
  const char* const in = s.data();
  const std::size_t n = s.size();
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const uint64_t a = load64(in + i);
      const uint64_t b = load64(in + i + 8);
      if (!plain16(a, b)) return putEscapedFrom(p + i, s, i);
      store64(p + i, a);
      store64(p + i + 8, b);
    }
    if (i < n) {
      // It overlaps bytes the step before copied as they are: writing them again changes
      // nothing.
      const uint64_t a = load64(in + n - 16);
      const uint64_t b = load64(in + n - 8);
      if (!plain16(a, b)) return putEscapedFrom(p + i, s, i);
      store64(p + n - 16, a);
      store64(p + n - 8, b);
    }
    return p + n;
  }
  if (n >= 8) {
    const uint64_t a = load64(in);
    const uint64_t b = load64(in + n - 8);
    if (!plain16(a, b)) return putEscapedFrom(p, s, 0);
    store64(p, a);
    store64(p + n - 8, b);
    return p + n;
  }
  if (n >= 4) {
    const uint32_t a = load32(in);
    const uint32_t b = load32(in + n - 4);
    const uint64_t both = a | uint64_t{b} << 32;
    if (!plain16(both, both)) return putEscapedFrom(p, s, 0);
    store32(p, a);
    store32(p + n - 4, b);
    return p + n;
  }
  if (n == 0) return p;
  const unsigned char a = static_cast<unsigned char>(in[0]);
  const unsigned char b = static_cast<unsigned char>(in[n / 2]);
  const unsigned char c = static_cast<unsigned char>(in[n - 1]);
  if (!(kPlain[a] && kPlain[b] && kPlain[c])) return putEscapedFrom(p, s, 0);
  p[0] = static_cast<char>(a);
  p[n / 2] = static_cast<char>(b);
  p[n - 1] = static_cast<char>(c);
  return p + n;
}

// The most bytes putPieces writes for texts of n bytes together, cut after max.
constexpr std::size_t jsonBound(std::size_t n, std::size_t max) {
  return 6 * std::min(n, max) + sizeof "\"...\"" - 1;
}

// Six texts (client, tls, user, method, url, dest), and 350 bytes of the rest at the most.
static_assert(kMaxLineBytes >= 6 * jsonBound(kMaxLoggedText, kMaxLoggedText) + 350);

// Puts the pieces as one JSON string, cut after max bytes of them together.
char* putPieces(char* p, std::string_view a, std::string_view b, std::size_t max) {
  const bool cut = a.size() + b.size() > max;
  if (cut) {
    a = a.substr(0, max);
    b = b.substr(0, max - a.size());
  }
  *p++ = '"';
  p = putEscaped(p, a);
  p = putEscaped(p, b);
  if (cut) p = putLiteral(p, "...");
  *p++ = '"';
  return p;
}

char* putText(char* p, std::string_view s) {
  if (s.size() > kMaxLoggedText) return putPieces(p, s, {}, kMaxLoggedText);
  *p++ = '"';
  p = putEscaped(p, s);
  *p++ = '"';
  return p;
}

template <typename Text>
char* putOptional(char* p, const std::optional<Text>& s) {
  return s ? putText(p, *s) : putLiteral(p, "null");
}

bool delimiter(char c) { return c == '/' || c == '?' || c == '#'; }

// The index of the first byte that pred flags in the sixteen bytes at p (0..15), or 16 for
// none. pred maps a vector of bytes to its flags: all ones where a byte matches.
template <typename Pred>
std::size_t firstFlagged(const char* p, Pred pred, std::size_t skip = 0) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  const Bytes16 flags = pred(v);
  uint64_t w[2];
  std::memcpy(w, &flags, 16);
  constexpr bool kLittle = std::endian::native == std::endian::little;
  // The first skip bytes do not count.
  if (skip >= 8) {
    w[0] = 0;
    skip -= 8;
    w[1] = kLittle ? w[1] >> (8 * skip) << (8 * skip) : w[1] << (8 * skip) >> (8 * skip);
  } else if (skip > 0) {
    w[0] = kLittle ? w[0] >> (8 * skip) << (8 * skip) : w[0] << (8 * skip) >> (8 * skip);
  }
  const auto first = [](uint64_t x) {
    return static_cast<std::size_t>(kLittle ? std::countr_zero(x) : std::countl_zero(x)) / 8;
  };
  if (w[0]) return first(w[0]);
  if (w[1]) return 8 + first(w[1]);
  return 16;
}

// The first index from pos on whose byte pred flags (bytewise: one), or npos.
template <typename Pred, typename One>
std::size_t findFlagged(std::string_view s, std::size_t pos, Pred pred, One one) {
  const std::size_t n = s.size();
  for (; n - pos >= 16; pos += 16) {
    if (const std::size_t i = firstFlagged(s.data() + pos, pred); i < 16) return pos + i;
  }
  if (pos == n) return std::string_view::npos;
  if (n >= 16) {
    // The last sixteen bytes, less those looked at already.
    const std::size_t i = firstFlagged(s.data() + n - 16, pred, 16 - (n - pos));
    return i < 16 ? n - 16 + i : std::string_view::npos;
  }
  for (; pos < n; ++pos) {
    if (one(s[pos])) return pos;
  }
  return std::string_view::npos;
}

// The two pieces the logged form of a target consists of: what comes before the user
// information, and what follows it up to the query.
std::pair<std::string_view, std::string_view> urlPieces(std::string_view target) {
  const std::size_t n = target.size();
  constexpr std::size_t kNone = std::string_view::npos;
  // The authority, where the target has one: after a "scheme://" that comes before any of
  // "/?#", or the whole start of an authority-form target. An origin-form target or "*" has
  // none.
  std::size_t auth_begin = kNone;
  std::size_t i = 0;
  if (n >= 7 && load32(target.data()) == load32("http") &&
      load32(target.data() + 3) == load32("p://")) {
    auth_begin = 7;
  } else {
    for (; i < n && !delimiter(target[i]); ++i) {
      if (target[i] == ':' && n - i >= 3 && target[i + 1] == '/' && target[i + 2] == '/') {
        auth_begin = i + 3;
        break;
      }
    }
    if (auth_begin == kNone && n > 0 && target[0] != '/' && target != "*") auth_begin = 0;
  }
  std::string_view head;
  std::size_t rest = 0;
  if (auth_begin != kNone) {
    // The authority ends at the first of "/?#"; its user information at its last "@".
    const auto ends = [](Bytes16 v) { return (v == '/') | (v == '?') | (v == '#') | (v == '@'); };
    const auto endsOne = [](char c) { return delimiter(c) || c == '@'; };
    rest = auth_begin;
    i = findFlagged(target, auth_begin, ends, endsOne);
    while (i != kNone && target[i] == '@') {
      rest = i + 1;
      i = findFlagged(target, i + 1, ends, endsOne);
    }
    if (i == kNone) i = n;
    head = target.substr(0, auth_begin);
  }
  // No "?" or "#" comes before i.
  const std::size_t query = findFlagged(
      target, i, [](Bytes16 v) { return (v == '?') | (v == '#'); },
      [](char c) { return c == '?' || c == '#'; });
  return {head, target.substr(rest, (query == kNone ? n : query) - rest)};
}

// Each outcome's word and what follows it, in a piece of fixed size: copied whole, whatever
// its length.
struct OutcomeText {
  char text[32];
  uint8_t size;
};
constexpr std::size_t kOutcomes = static_cast<std::size_t>(http::Outcome::kServerAnswer) + 1;
const std::array<OutcomeText, kOutcomes> kOutcomeTexts = [] {
  std::array<OutcomeText, kOutcomes> t{};
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    std::string text(http::OutcomeName(static_cast<http::Outcome>(i)));
    text += "\",\"bytes_in\":";
    if (text.size() > sizeof t[i].text) std::abort();
    text.copy(t[i].text, text.size());
    t[i].size = static_cast<uint8_t>(text.size());
  }
  return t;
}();

char* putOutcome(char* p, http::Outcome o) {
  const auto i = static_cast<std::size_t>(o);
  const OutcomeText& t = kOutcomeTexts[i < kOutcomes ? i : kOutcomes - 1];
  std::memcpy(p, t.text, sizeof t.text);
  return p + t.size;
}

// Puts r's line; p has room for kMaxLineBytes.
char* putRecord(char* p, const http::RequestRecord& r) {
  p = putTime(p, r.Time);
  p = putLiteral(p, "Z\",\"conn\":");
  p = putInt(p, r.Conn);
  p = putLiteral(p, ",\"client\":");
  p = putText(p, r.Client);
  if (r.ProtoMajor == 2) {
    p = putLiteral(p, ",\"proto\":\"HTTP/2.0\",\"tls\":");
  } else if (r.ProtoMinor == 0) {
    p = putLiteral(p, ",\"proto\":\"HTTP/1.0\",\"tls\":");
  } else {
    p = putLiteral(p, ",\"proto\":\"HTTP/1.1\",\"tls\":");
  }
  p = r.Tls.empty() ? putLiteral(p, "null") : putText(p, r.Tls);
  p = putLiteral(p, ",\"user\":");
  p = putOptional(p, r.User);
  p = putLiteral(p, ",\"method\":");
  p = putOptional(p, r.Method);
  p = putLiteral(p, ",\"url\":");
  if (r.Target) {
    const auto [head, tail] = urlPieces(*r.Target);
    // Without user information the two pieces are one text.
    if (head.data() + head.size() == tail.data()) {
      p = putText(p, {r.Target->data(), head.size() + tail.size()});
    } else {
      p = putPieces(p, head, tail, kMaxLoggedText);
    }
  } else {
    p = putLiteral(p, "null");
  }
  p = putLiteral(p, ",\"dest\":");
  p = putOptional(p, r.Dest);
  p = putLiteral(p, ",\"status\":");
  p = putInt(p, static_cast<uint64_t>(r.Status < 0 ? 0 : r.Status));
  p = putLiteral(p, ",\"outcome\":\"");
  p = putOutcome(p, r.Result);
  p = putInt(p, r.BytesIn);
  p = putLiteral(p, ",\"bytes_out\":");
  p = putInt(p, r.BytesOut);
  p = putLiteral(p, ",\"duration_ms\":");
  p = putMillis(
      p, std::chrono::duration_cast<std::chrono::nanoseconds>(r.AnswerEnd - r.HeadEnd).count());
  p = putLiteral(p, ",\"upstream_ms\":");
  if (r.Upstream) {
    p = putMillis(p, std::chrono::duration_cast<std::chrono::nanoseconds>(*r.Upstream).count());
  } else {
    p = putLiteral(p, "null");
  }
  if (!r.Reused) return putLiteral(p, ",\"reused\":null}\n");
  return *r.Reused ? putLiteral(p, ",\"reused\":true}\n") : putLiteral(p, ",\"reused\":false}\n");
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, std::size_t max) {
  const std::size_t start = out.size();
  out.resize(start + jsonBound(s.size(), max));
  char* const begin = out.data() + start;
  out.resize(start + static_cast<std::size_t>(putPieces(begin, s, {}, max) - begin));
}

std::string LoggedURL(std::string_view target) {
  const auto [head, tail] = urlPieces(target);
  std::string out(head);
  out.append(tail);
  return out;
}

std::string_view FormatRecord(const http::RequestRecord& r) {
  // Allocated on a thread's first record; only the pages a line reaches are ever touched.
  thread_local std::unique_ptr<char[]> line;
  if (!line) line.reset(new char[kMaxLineBytes]);
  return {line.get(), static_cast<std::size_t>(putRecord(line.get(), r) - line.get())};
}

void AppendRecord(std::string& out, const http::RequestRecord& r) { out.append(FormatRecord(r)); }

}  // namespace kelp::cmd
