#include "cmd/kelp-proxy/logline.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace kelp::cmd {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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

// Nanoseconds as milliseconds with three decimals.
void appendMillis(std::string& out, int64_t ns) {
  if (ns < 0) ns = 0;
  const int64_t us = ns / 1000;
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(us / 1000),
                              static_cast<long long>(us % 1000));
  out.append(buf, static_cast<std::size_t>(n));
}

void appendInt(std::string& out, uint64_t v) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  out.append(buf, static_cast<std::size_t>(n));
}

void appendOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    AppendJSONString(out, *s);
  } else {
    out.append("null");
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, std::size_t max) {
  const bool cut = s.size() > max;
  if (cut) s = s.substr(0, max);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII go in one piece.
    std::size_t j = i;
    while (j < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    i = j;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x80) {
      appendEscape(out, c);
      ++i;
    } else if (const std::size_t n = sequenceLength(s.substr(i)); n == 0) {
      out.append("\xEF\xBF\xBD");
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
  if (cut) out.append("...");
  out.push_back('"');
}

std::string LoggedURL(std::string_view target) {
  // The authority, where the target has one: after "scheme://", or the whole start of an
  // authority-form target. An origin-form target or "*" has none.
  std::size_t auth_begin = std::string_view::npos;
  if (const std::size_t sep = target.find("://"); sep != std::string_view::npos &&
                                                  target.substr(0, sep).find_first_of("/?#") ==
                                                      std::string_view::npos) {
    auth_begin = sep + 3;
  } else if (!target.empty() && target[0] != '/' && target != "*") {
    auth_begin = 0;
  }
  std::string out;
  std::size_t rest = 0;
  if (auth_begin != std::string_view::npos) {
    std::size_t auth_end = target.find_first_of("/?#", auth_begin);
    if (auth_end == std::string_view::npos) auth_end = target.size();
    const std::size_t at = target.substr(auth_begin, auth_end - auth_begin).rfind('@');
    out.append(target.substr(0, auth_begin));
    rest = at == std::string_view::npos ? auth_begin : auth_begin + at + 1;
  }
  std::string_view tail = target.substr(rest);
  tail = tail.substr(0, tail.find_first_of("?#"));
  out.append(tail);
  return out;
}

void AppendRecord(std::string& out, const http::RequestRecord& r) {
  out.append("{\"time\":");
  appendTime(out, r.Time);
  out.append(",\"conn\":");
  appendInt(out, r.Conn);
  out.append(",\"client\":");
  AppendJSONString(out, r.Client);
  out.append(",\"proto\":");
  if (r.ProtoMajor == 2) {
    out.append("\"HTTP/2.0\"");
  } else {
    out.append(r.ProtoMinor == 0 ? "\"HTTP/1.0\"" : "\"HTTP/1.1\"");
  }
  out.append(",\"tls\":");
  if (r.Tls.empty()) {
    out.append("null");
  } else {
    AppendJSONString(out, r.Tls);
  }
  out.append(",\"user\":");
  appendOptional(out, r.User);
  out.append(",\"method\":");
  appendOptional(out, r.Method);
  out.append(",\"url\":");
  if (r.Target) {
    AppendJSONString(out, LoggedURL(*r.Target));
  } else {
    out.append("null");
  }
  out.append(",\"dest\":");
  appendOptional(out, r.Dest);
  out.append(",\"status\":");
  appendInt(out, static_cast<uint64_t>(r.Status < 0 ? 0 : r.Status));
  out.append(",\"outcome\":\"");
  out.append(http::OutcomeName(r.Result));
  out.append("\",\"bytes_in\":");
  appendInt(out, r.BytesIn);
  out.append(",\"bytes_out\":");
  appendInt(out, r.BytesOut);
  out.append(",\"duration_ms\":");
  appendMillis(out, std::chrono::duration_cast<std::chrono::nanoseconds>(r.AnswerEnd - r.HeadEnd)
                        .count());
  out.append(",\"upstream_ms\":");
  if (r.Upstream) {
    appendMillis(out, std::chrono::duration_cast<std::chrono::nanoseconds>(*r.Upstream).count());
  } else {
    out.append("null");
  }
  out.append(",\"reused\":");
  out.append(!r.Reused ? "null" : *r.Reused ? "true" : "false");
  out.append("}\n");
}

}  // namespace kelp::cmd
