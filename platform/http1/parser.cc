#include "platform/http1/parser.h"

#include <algorithm>
#include <cstring>

#include "platform/http/lex.h"
#include "platform/http/status.h"

namespace kelp::http1 {

using http::EqualFold;
using http::HasToken;
using http::IsToken;
using http::TrimOWS;

namespace {

// These texts serve std::error_code only; OwnAnswer keeps its own wording, so a change here does
// not reach the client.
class parseCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http1.parse"; }
  std::string message(int ev) const override {
    switch (static_cast<ParseError>(ev)) {
      case ParseError::kNone:
        return "no error";
      case ParseError::kBadRequest:
        return "malformed request";
      case ParseError::kMissingHost:
        return "missing required Host header";
      case ParseError::kMalformedHost:
        return "malformed Host header";
      case ParseError::kUnsupportedVersion:
        return "unsupported protocol version";
      case ParseError::kUnsupportedTE:
        return "unsupported transfer encoding";
      case ParseError::kExpectationFailed:
        return "expectation failed";
      case ParseError::kHeaderTooLarge:
        return "request header too large";
    }
    // Reached when ev is a number outside the enum, since an error_code can carry any int.
    return "unknown parse error";
  }
};

// "HTTP/" major "." minor, each one to three digits.
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.substr(0, 5) != "HTTP/") return false;
  v.remove_prefix(5);
  auto number = [&](int& out) {
    std::size_t n = 0;
    // Accepts a fourth digit only to refuse it: "1234" stops with n == 4 and fails below, while
    // out stays far from overflow.
    out = 0;
    while (n < v.size() && n < 4 && v[n] >= '0' && v[n] <= '9') out = out * 10 + (v[n++] - '0');
    if (n == 0 || n > 3) return false;
    v.remove_prefix(n);
    return true;
  };
  if (!number(major) || v.empty() || v[0] != '.') return false;
  v.remove_prefix(1);
  // Nothing may follow the minor number, so "HTTP/1.1x" fails.
  return number(minor) && v.empty();
}

}  // namespace

const std::error_category& ParseCategory() {
  // Error categories compare by address, so every caller must get this one instance.
  static const parseCategory category;
  return category;
}

// Found by std::error_code's converting constructor for this enum; kNone is 0 and so converts to
// an error_code that tests false.
std::error_code make_error_code(ParseError e) { return {static_cast<int>(e), ParseCategory()}; }

std::string OwnAnswer(ParseError e) {
  int code = 400;
  std::string_view reason;
  switch (e) {
    case ParseError::kNone:
    case ParseError::kBadRequest:
      break;
    case ParseError::kMissingHost:
      reason = "missing required Host header";
      break;
    case ParseError::kMalformedHost:
      reason = "malformed Host header";
      break;
    case ParseError::kUnsupportedVersion:
      code = 505, reason = "unsupported protocol version";
      break;
    case ParseError::kUnsupportedTE:
      code = 501;
      break;
    case ParseError::kExpectationFailed:
      code = 417;
      break;
    case ParseError::kHeaderTooLarge:
      code = 431;
      break;
  }
  // The reason lands in both the status line and the body, as text is used for each;
  // kUnsupportedTE alone has a separate body.
  std::string text = std::to_string(code) + " " + std::string(http::StatusText(code));
  if (!reason.empty()) text.append(": ").append(reason);
  std::string body = e == ParseError::kUnsupportedTE ? "Unsupported transfer encoding" : text;
  // No Content-Length is sent, so the end of the connection marks the end of the body.
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

std::size_t RequestParser::Feed(std::string_view data) {
  if (finished_) return 0;
  std::size_t take = std::min(data.size(), max_ - received_);
  std::size_t used = 0;
  // A head usually arrives in one read: one allocation for it rather than one per doubling.
  if (buf_.empty()) buf_.reserve(take);
  while (used < take) {
    const void* nl = std::memchr(data.data() + used, '\n', take - used);
    std::size_t end = nl ? static_cast<const char*>(nl) - data.data() + 1 : take;
    buf_.append(data.substr(used, end - used));
    received_ += end - used;
    used = end;
    if (!nl) break;
    std::size_t line_end = buf_.size() - 1;
    if (line_end > line_start_ && buf_[line_end - 1] == '\r') --line_end;
    if (line_end == line_start_) {
      if (line_start_ == 0) {
        // Empty lines before the request line are skipped.
        buf_.clear();
        continue;
      }
      finished_ = true;
      err_ = parse();
      buf_.clear();
      buf_.shrink_to_fit();
      return used;
    }
    line_start_ = buf_.size();
    ++lines_;
  }
  if (received_ >= max_) {
    finished_ = true;
    err_ = ParseError::kHeaderTooLarge;
    buf_.clear();
    buf_.shrink_to_fit();
  }
  return used;
}

ParseError RequestParser::parse() {
  RequestHead& h = head_;
  // Every line of buf_ ends in a line feed; the last one is the empty line.
  std::string_view rest = buf_;
  auto nextLine = [&rest] {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view line = nextLine();

  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return ParseError::kBadRequest;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return ParseError::kBadRequest;
  h.Method = line.substr(0, sp1);
  h.RawTarget = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(h.Method) || h.RawTarget.empty()) return ParseError::kBadRequest;
  if (!parseVersion(version, h.ProtoMajor, h.ProtoMinor)) return ParseError::kBadRequest;
  // The HTTP/2 connection preface's request line goes on to the handler, as a request of a
  // version above 1.1 in every other respect.
  const bool preface = h.Method == "PRI" && h.RawTarget == "*" && version == "HTTP/2.0";
  if (h.ProtoMajor != 1 && !preface) return ParseError::kUnsupportedVersion;
  auto target = util::ParseRequestTarget(h.Method, h.RawTarget);
  if (!target.Ok()) return ParseError::kBadRequest;
  h.Target = std::move(target).Value();

  int hosts = 0;
  http::HeaderBuilder fields;
  fields.Reserve(lines_, rest.size());
  for (std::string_view field = nextLine(); !field.empty(); field = nextLine()) {
    // A line starting with white space would continue the previous one (obs-fold).
    if (field[0] == ' ' || field[0] == '\t') return ParseError::kBadRequest;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return ParseError::kBadRequest;
    std::string_view name = field.substr(0, colon);
    if (!IsToken(name)) return ParseError::kBadRequest;
    std::string_view value = TrimOWS(field.substr(colon + 1));
    if (!http::ValidFieldValue(value)) return ParseError::kBadRequest;
    if (name.size() == 4 && EqualFold(name, "host")) {
      ++hosts;
      h.Host = value;
      continue;
    }
    fields.Add(name, value);
  }
  h.Headers = fields.Build();

  if (hosts > 1) return ParseError::kBadRequest;
  if (hosts == 0 && h.AtLeast11() && h.Method != "CONNECT") {
    return ParseError::kMissingHost;
  }
  if (!http::ValidHostValue(h.Host)) return ParseError::kMalformedHost;

  if (const auto te = h.Headers.Values("Transfer-Encoding")) {
    if (h.AtLeast11()) {
      if (te->size() != 1 || !EqualFold(te->front(), "chunked")) return ParseError::kUnsupportedTE;
      h.Chunked = true;
    }
    h.Headers.Del("Transfer-Encoding");
  }
  if (const auto cl = h.Headers.Values("Content-Length")) {
    std::optional<int64_t> n;
    for (std::string_view v : *cl) {
      std::optional<int64_t> m = http::ParseContentLength(v);
      if (!m || (n && *m != *n)) return ParseError::kBadRequest;
      n = m;
    }
    if (h.Chunked) {
      // Both framings at once: chunked wins, and the connection is not trusted further.
      h.Headers.Del("Content-Length");
      h.Close = true;
    } else {
      h.ContentLength = *n;
      h.Headers.Set("Content-Length", std::to_string(*n));
    }
  }
  if (h.Chunked) h.ContentLength = -1;

  const auto conn = h.Headers.Values("Connection");
  if (HasToken(conn, "close")) h.Close = true;
  if (h.ProtoMajor == 1 && h.ProtoMinor == 0 && HasToken(conn, "keep-alive")) h.KeepAlive10 = true;

  if (const auto expect = h.Headers.Values("Expect")) {
    for (std::string_view v : *expect) {
      if (v.empty()) continue;
      if (!EqualFold(v, "100-continue")) return ParseError::kExpectationFailed;
      h.ExpectContinue = h.AtLeast11() && h.ContentLength != 0;
    }
  }

  http::AddCacheControlForPragma(h.Headers);
  return ParseError::kNone;
}

}  // namespace kelp::http1
