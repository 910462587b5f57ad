#include "platform/httpclient/wire.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/http/lex.h"

namespace kelp::httpclient::wire {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the next line of s (without its LF and a CR before it).
std::string_view nextLine(std::string_view& s) {
  // Without an LF the whole rest is the line and s becomes empty, so a loop that runs until s is
  // empty ends.
  size_t lf = s.find('\n');
  std::string_view line = s.substr(0, lf);
  s = lf == std::string_view::npos ? std::string_view() : s.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Trims twice because line breaks at the edges turn into spaces only after the first trim: "x\r\n"
// becomes "x" and two spaces, then "x". Inner breaks stay as spaces, so a value cannot start a new
// header line.
std::string CleanValue(std::string_view value) {
  std::string v(http::TrimOWS(value));
  std::replace_if(
      v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(http::TrimOWS(v));
}

Result<std::string> WriteRequestHead(const RequestHead& head, const http::Header& headers) {
  if (!http::IsToken(head.Method))
    return Error("invalid method \"" + std::string(head.Method) + "\"");
  std::string out;
  out.reserve(256);
  out.append(head.Method).append(" ").append(head.RequestURI).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(head.Host).append("\r\n");

  std::string agent(kDefaultUserAgent);
  if (headers.Has("User-Agent")) agent = CleanValue(headers.Get("User-Agent"));
  if (!agent.empty()) out.append("User-Agent: ").append(agent).append("\r\n");

  if (head.Body == Framing::kLength) {
    out.append("Content-Length: ").append(std::to_string(head.Length)).append("\r\n");
  } else if (head.Body == Framing::kChunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }

  for (const auto& [name, values] : headers) {
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" ||
        name == "Transfer-Encoding" || name == "Trailer") {
      continue;
    }
    // A name that is not a token could smuggle a line into the request.
    if (!http::IsToken(name)) {
      return Error("invalid header field name \"" + std::string(name) + "\"");
    }
    for (std::string_view v : values) {
      out.append(name).append(": ").append(CleanValue(v)).append("\r\n");
    }
  }
  if (head.AddGzip) out.append("Accept-Encoding: gzip\r\n");
  out.append("\r\n");
  return out;
}

// Returns the length of the head including its blank line, or 0 while it is incomplete:
// "A\r\n\r\n" has its first LF at 2 and gives 5. Between calls for one head, buf may only grow at
// its end. A find leaves scan_from as it was, so the next head needs it reset.
std::size_t FindHeadEnd(std::string_view buf, std::size_t& scan_from) {
  // The block ends at an LF followed by an optional CR and another LF.
  for (size_t i = scan_from; i < buf.size(); ++i) {
    // Line ends are sparse: jump to the next one.
    const void* lf = std::memchr(buf.data() + i, '\n', buf.size() - i);
    if (!lf) break;
    i = static_cast<const char*>(lf) - buf.data();
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    if (i + 2 >= buf.size()) {
      // Too few bytes after this LF to decide; look again from here.
      scan_from = i;
      return 0;
    }
  }
  // No LF is left undecided here, so the next call can skip all these bytes.
  scan_from = buf.size();
  return 0;
}

// Drops a single line end, not the whole blank-line ending: for the 8 bytes "A: b\r\n\r\n" it
// gives 6.
std::size_t HeadLengthWithoutEnd(std::string_view head) {
  size_t n = head.size();
  if (n >= 1 && head[n - 1] == '\n') --n;
  if (n >= 1 && head[n - 1] == '\r') --n;
  return n;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  ResponseHead r;
  std::string_view rest = head;
  std::string_view line = nextLine(rest);

  // HTTP/major.minor SP 3DIGIT [SP reason]
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  if (sp == std::string_view::npos || proto.size() < 8 || proto.substr(0, 5) != "HTTP/") {
    return Error("malformed HTTP response \"" + std::string(line.substr(0, 64)) + "\"");
  }
  std::string_view version = proto.substr(5);
  size_t dot = version.find('.');
  if (dot != 1 || version.size() != 3 || version[0] != '1' || version[2] < '0' ||
      version[2] > '9') {
    return Error("malformed HTTP version \"" + std::string(proto.substr(0, 64)) + "\"");
  }
  r.ProtoMajor = 1;
  r.ProtoMinor = version[2] - '0';
  std::string_view status = line.substr(sp + 1);
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error("malformed HTTP status code \"" + std::string(code.substr(0, 64)) + "\"");
  }
  r.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (r.Status < 100) {
    return Error("malformed HTTP status code \"" + std::string(code) + "\"");
  }

  http::HeaderBuilder fields;
  while (!rest.empty()) {
    line = nextLine(rest);
    if (line.empty()) break;
    if (isBlank(line.front())) {
      // A continuation line extends the latest value.
      if (fields.Size() == 0) return Error("malformed MIME header initial line");
      std::string_view more = http::TrimOWS(line);
      if (!http::ValidFieldValue(more)) return Error("malformed MIME header line");
      if (!more.empty()) fields.ExtendLast(more);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !http::IsToken(line.substr(0, colon))) {
      return Error("malformed MIME header line \"" + std::string(line.substr(0, 64)) + "\"");
    }
    std::string_view value = http::TrimOWS(line.substr(colon + 1));
    if (!http::ValidFieldValue(value)) {
      return Error("malformed MIME header line \"" + std::string(line.substr(0, colon)) + "\"");
    }
    fields.Add(line.substr(0, colon), value);
  }
  // Every name was found a token and every value valid above.
  r.Headers = fields.BuildChecked();

  if (const auto lens = r.Headers.Values("Content-Length")) {
    for (std::string_view v : *lens) {
      if (v != lens->front()) {
        return Error("message cannot contain multiple Content-Length headers");
      }
    }
    std::optional<int64_t> n = http::ParseContentLength(lens->front());
    if (!n) return Error("bad Content-Length \"" + std::string(lens->front().substr(0, 64)) + "\"");
    if (lens->size() > 1) r.Headers.Set("Content-Length", std::to_string(*n));
  }
  http::AddCacheControlForPragma(r.Headers);
  return r;
}

}  // namespace kelp::httpclient::wire
