#include "cmd/kelp-proxy/logline.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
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

void appendEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\', 'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15],
                       kHex[(code >> 4) & 15], kHex[code & 15]};
  out.append(esc, sizeof esc);
}

void appendInt(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// d as exactly n digits, zeros in front.
void appendDigits(std::string& out, unsigned d, int n) {
  char buf[8];
  for (int i = n - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + d % 10);
    d /= 10;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

// Nanoseconds as milliseconds with three decimals.
void appendMillis(std::string& out, int64_t ns) {
  if (ns < 0) ns = 0;
  const uint64_t us = static_cast<uint64_t>(ns) / 1000;
  appendInt(out, us / 1000);
  out.push_back('.');
  appendDigits(out, static_cast<unsigned>(us % 1000), 3);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in quotes. The text of the second is kept per thread: most
// records of a thread share it, and breaking a time down costs more than the rest of a record.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  thread_local int64_t cached_secs = -1;
  thread_local char cached[20];
  if (secs != cached_secs) {
    std::tm tm{};
    const std::time_t tt = static_cast<std::time_t>(secs);
    gmtime_r(&tt, &tm);
    std::string text;
    appendDigits(text, static_cast<unsigned>(tm.tm_year + 1900) % 10000, 4);
    text.push_back('-');
    appendDigits(text, static_cast<unsigned>(tm.tm_mon + 1), 2);
    text.push_back('-');
    appendDigits(text, static_cast<unsigned>(tm.tm_mday), 2);
    text.push_back('T');
    appendDigits(text, static_cast<unsigned>(tm.tm_hour), 2);
    text.push_back(':');
    appendDigits(text, static_cast<unsigned>(tm.tm_min), 2);
    text.push_back(':');
    appendDigits(text, static_cast<unsigned>(tm.tm_sec), 2);
    text.copy(cached, sizeof cached - 1);
    cached_secs = secs;
  }
  out.push_back('"');
  out.append(cached, 19);
  out.push_back('.');
  appendDigits(out, static_cast<unsigned>(frac), 3);
  out.append("Z\"");
}


// Appends the escaped bytes of s, without quotes.
void appendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII go in one piece.
    std::size_t j = i;
    while (j < s.size() && kPlain[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    i = j;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', static_cast<char>(c)};
      out.append(esc, 2);
      ++i;
    } else if (c < 0x80) {
      appendEscape(out, c);
      ++i;
    } else if (const std::size_t n = sequenceLength(s.substr(i)); n == 0) {
      out.append("\xEF\xBF\xBD", 3);
      ++i;
    } else {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xC2 && c1 < 0xA0) {
        appendEscape(out, c1);  // U+0080..U+009F, the C1 controls
      } else if (c == 0xE2 && c1 == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end a line for some readers.
        appendEscape(out, 0x2000 | (static_cast<unsigned char>(s[i + 2]) - 0x80));
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
    }
  }
}

// The first of "/?#" (or of "?#" when slash is false) in s from pos, or npos: a plain loop,
// as find_first_of looks each byte up in the set with a call of its own.
std::size_t findDelimiter(std::string_view s, std::size_t pos, bool slash) {
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (c == '?' || c == '#' || (slash && c == '/')) return pos;
  }
  return std::string_view::npos;
}

// The two pieces the logged form of a target consists of: what comes before the user
// information, and what follows it up to the query.
std::pair<std::string_view, std::string_view> urlPieces(std::string_view target) {
  // The authority, where the target has one: after "scheme://", or the whole start of an
  // authority-form target. An origin-form target or "*" has none.
  std::size_t auth_begin = std::string_view::npos;
  if (const std::size_t sep = target.find("://");
      sep != std::string_view::npos && findDelimiter(target.substr(0, sep), 0, true) ==
                                           std::string_view::npos) {
    auth_begin = sep + 3;
  } else if (!target.empty() && target[0] != '/' && target != "*") {
    auth_begin = 0;
  }
  std::string_view head;
  std::size_t rest = 0;
  if (auth_begin != std::string_view::npos) {
    std::size_t auth_end = findDelimiter(target, auth_begin, true);
    if (auth_end == std::string_view::npos) auth_end = target.size();
    const std::size_t at = target.substr(auth_begin, auth_end - auth_begin).rfind('@');
    head = target.substr(0, auth_begin);
    rest = at == std::string_view::npos ? auth_begin : auth_begin + at + 1;
  }
  std::string_view tail = target.substr(rest);
  return {head, tail.substr(0, findDelimiter(tail, 0, false))};
}

// Appends the pieces as one JSON string, cut after max bytes of them together.
void appendJSONPieces(std::string& out, std::string_view a, std::string_view b, std::size_t max) {
  const bool cut = a.size() + b.size() > max;
  if (cut) {
    a = a.substr(0, max);
    b = b.substr(0, max - a.size());
  }
  out.push_back('"');
  appendEscaped(out, a);
  appendEscaped(out, b);
  if (cut) out.append("...", 3);
  out.push_back('"');
}

void appendLiteral(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }

// The JSON text a thread last wrote for one field and the value it came from: requests mostly
// repeat the last one's user, method, destination and often its url, and comparing costs a
// fraction of escaping again. (Not the client: a thread serves many connections in turn.)
struct Memo {
  std::string raw;
  std::string json;
  bool set = false;
};

// Appends the JSON text of raw, made by make(out) unless it is the memo's. A text past the
// logged length is not kept: the memo stays small, and a long target is not copied for it.
template <typename Make>
void appendMemo(std::string& out, Memo& m, std::string_view raw, Make make) {
  if (raw.size() > kMaxLoggedText) {
    make(out);
    return;
  }
  if (!m.set || raw != m.raw) {
    const std::size_t start = out.size();
    make(out);
    m.raw.assign(raw);
    m.json.assign(out, start);
    m.set = true;
    return;
  }
  appendLiteral(out, m.json);
}

void appendOptional(std::string& out, Memo& m, const std::optional<std::string>& s) {
  if (s) {
    appendMemo(out, m, *s, [&](std::string& o) { appendJSONPieces(o, *s, {}, kMaxLoggedText); });
  } else {
    appendLiteral(out, "null");
  }
}

struct Memos {
  Memo user, method, url, dest;
};
thread_local Memos memos;

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, std::size_t max) {
  appendJSONPieces(out, s, {}, max);
}

std::string LoggedURL(std::string_view target) {
  const auto [head, tail] = urlPieces(target);
  std::string out(head);
  out.append(tail);
  return out;
}

void AppendRecord(std::string& out, const http::RequestRecord& r) {
  using namespace std::string_view_literals;
  appendLiteral(out, "{\"time\":"sv);
  appendTime(out, r.Time);
  appendLiteral(out, ",\"conn\":"sv);
  appendInt(out, r.Conn);
  appendLiteral(out, ",\"client\":"sv);
  AppendJSONString(out, r.Client);
  appendLiteral(out, r.ProtoMajor == 2    ? ",\"proto\":\"HTTP/2.0\",\"tls\":"sv
                     : r.ProtoMinor == 0 ? ",\"proto\":\"HTTP/1.0\",\"tls\":"sv
                                         : ",\"proto\":\"HTTP/1.1\",\"tls\":"sv);
  if (r.Tls.empty()) {
    appendLiteral(out, "null"sv);
  } else {
    AppendJSONString(out, r.Tls);
  }
  appendLiteral(out, ",\"user\":"sv);
  appendOptional(out, memos.user, r.User);
  appendLiteral(out, ",\"method\":"sv);
  appendOptional(out, memos.method, r.Method);
  appendLiteral(out, ",\"url\":"sv);
  if (r.Target) {
    appendMemo(out, memos.url, *r.Target, [&](std::string& o) {
      const auto [head, tail] = urlPieces(*r.Target);
      appendJSONPieces(o, head, tail, kMaxLoggedText);
    });
  } else {
    appendLiteral(out, "null"sv);
  }
  appendLiteral(out, ",\"dest\":"sv);
  appendOptional(out, memos.dest, r.Dest);
  appendLiteral(out, ",\"status\":"sv);
  appendInt(out, static_cast<uint64_t>(r.Status < 0 ? 0 : r.Status));
  appendLiteral(out, ",\"outcome\":\""sv);
  appendLiteral(out, http::OutcomeName(r.Result));
  appendLiteral(out, "\",\"bytes_in\":"sv);
  appendInt(out, r.BytesIn);
  appendLiteral(out, ",\"bytes_out\":"sv);
  appendInt(out, r.BytesOut);
  appendLiteral(out, ",\"duration_ms\":"sv);
  appendMillis(out, std::chrono::duration_cast<std::chrono::nanoseconds>(r.AnswerEnd - r.HeadEnd)
                        .count());
  appendLiteral(out, ",\"upstream_ms\":"sv);
  if (r.Upstream) {
    appendMillis(out, std::chrono::duration_cast<std::chrono::nanoseconds>(*r.Upstream).count());
  } else {
    appendLiteral(out, "null"sv);
  }
  appendLiteral(out, !r.Reused ? ",\"reused\":null}\n"sv
                     : *r.Reused ? ",\"reused\":true}\n"sv
                                 : ",\"reused\":false}\n"sv);
}

}  // namespace kelp::cmd
