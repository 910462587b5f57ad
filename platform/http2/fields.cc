#include "platform/http2/fields.h"

#include <array>

#include "platform/util/quote.h"

namespace kelp::http2 {

namespace {

// Token characters of a field name on the HTTP/2 wire: lower case only.
bool nameChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!nameChar(c)) return false;
  }
  return true;
}

// Control characters other than horizontal tab (DEL included) make a value invalid.
bool validValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool tokenMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool upper = c >= 'A' && c <= 'Z';
    if (!upper && !nameChar(c)) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal Content-Length without sign; nullopt when it is none or overflows.
std::optional<int64_t> parseLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

RequestFields::Add RequestFields::Field(std::string_view name, std::string_view value) {
  size_ += name.size() + value.size() + 32;
  if (!name.empty() && name[0] == ':') {
    if (seen_regular_) return Add::Malformed;
    std::optional<std::string>* slot = nullptr;
    if (name == ":method")
      slot = &Method;
    else if (name == ":scheme")
      slot = &Scheme;
    else if (name == ":authority")
      slot = &Authority;
    else if (name == ":path")
      slot = &Path;
    if (slot == nullptr || slot->has_value() || !validValue(value)) return Add::Malformed;
    if (TooLarge()) return Add::Ok;
    *slot = std::string(value);
    return Add::Ok;
  }
  seen_regular_ = true;
  if (!validName(name) || !validValue(value)) return Add::Malformed;
  if (TooLarge()) return Add::Ok;
  Regular.emplace_back(std::string(name), std::string(value));
  return Add::Ok;
}

bool ValidTrailerField(std::string_view name, std::string_view value) {
  return validName(name) && validValue(value);
}

HandOver BuildRequest(const RequestFields& f, bool end_stream, http::Request& r) {
  const HandOver reset{HandOver::Kind::Reset, {}, false};
  if (!f.Method || !tokenMethod(*f.Method)) return reset;
  const std::string& method = *f.Method;
  const std::string authority = f.Authority.value_or("");
  std::string target;
  if (method == "CONNECT") {
    if (f.Scheme || f.Path || authority.empty()) return reset;
    target = authority;
  } else {
    if (!f.Path || f.Path->empty() || !f.Scheme) return reset;
    if (*f.Scheme != "http" && *f.Scheme != "https") return reset;
    target = *f.Path;
    // Browsers send plain-http page requests to an HTTPS proxy in origin form; the
    // destination is then the authority.
    if (*f.Scheme == "http" && target[0] == '/') target = "http://" + authority + target;
  }
  auto url = util::ParseRequestTarget(method, target);
  if (!url.Ok()) return reset;

  r.Method = method;
  r.Target = std::move(url).Value();
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.Headers = http::Header();
  std::string host_field;
  std::vector<std::string> cookies;
  for (const auto& [name, value] : f.Regular) {
    if (name == "host") {
      if (host_field.empty()) host_field = value;
      continue;
    }
    if (name == "cookie") {
      cookies.push_back(value);
      continue;
    }
    r.Headers.Add(name, value);
  }
  r.Host = authority.empty() ? host_field : authority;
  if (!cookies.empty()) {
    std::string joined;
    for (const std::string& c : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    r.Headers.Set("Cookie", std::move(joined));
  }

  HandOver out;
  if (const auto* expect = r.Headers.Values("Expect")) {
    if (expect->size() == 1 && equalFold(expect->front(), "100-continue")) {
      r.Headers.Del("Expect");
      out.NeedsContinue = !end_stream;
    }
  }
  if (r.Headers.Get("Pragma") == "no-cache" && !r.Headers.Has("Cache-Control")) {
    r.Headers.Set("Cache-Control", "no-cache");
  }

  if (end_stream) {
    r.ContentLength = 0;
  } else if (const auto* cl = r.Headers.Values("Content-Length")) {
    std::optional<int64_t> n;
    for (const std::string& v : *cl) {
      auto m = parseLength(v);
      if (!m || (n && *n != *m)) return reset;
      n = m;
    }
    r.ContentLength = *n;
  } else {
    r.ContentLength = -1;
  }

  static constexpr std::array<std::string_view, 5> kConnectionSpecific = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"};
  for (std::string_view name : kConnectionSpecific) {
    if (r.Headers.Has(name)) {
      out.What = HandOver::Kind::Answer400;
      out.Message = "request header " + util::Quote(name) + " is not valid in HTTP/2";
      return out;
    }
  }
  if (const auto* te = r.Headers.Values("Te")) {
    for (const std::string& v : *te) {
      if (v != "trailers") {
        out.What = HandOver::Kind::Answer400;
        out.Message = "request header \"TE\" may only be \"trailers\" in HTTP/2";
        return out;
      }
    }
  }
  return out;
}

}  // namespace kelp::http2
