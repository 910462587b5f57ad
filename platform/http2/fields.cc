#include "platform/http2/fields.h"

#include <algorithm>
#include <array>

#include "platform/http/lex.h"
#include "platform/util/quote.h"

namespace kelp::http2 {

namespace {

// Field names on the HTTP/2 wire are tokens in lower case.
bool validName(std::string_view name) {
  return http::IsToken(name) &&
         std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

RequestFields::Add RequestFields::Field(std::string_view name, std::string_view value) {
  // Counted before any check, so a field that is not kept still adds to the size: "x-a" with "1"
  // adds 3 + 1 + 32 = 36.
  size_ += name.size() + value.size() + 32;
  if (!name.empty() && name[0] == ':') {
    if (seen_regular_) return Add::kMalformed;
    std::optional<std::string>* slot = nullptr;
    if (name == ":method")
      slot = &Method;
    else if (name == ":scheme")
      slot = &Scheme;
    else if (name == ":authority")
      slot = &Authority;
    else if (name == ":path")
      slot = &Path;
    if (slot == nullptr || slot->has_value() || !http::ValidFieldValue(value))
      return Add::kMalformed;
    // Past the limit the slot stays empty, as if the field were absent, so the caller has to ask
    // TooLarge before it uses the block.
    if (TooLarge()) return Add::kOk;
    *slot = std::string(value);
    return Add::kOk;
  }
  seen_regular_ = true;
  if (!validName(name) || !http::ValidFieldValue(value)) return Add::kMalformed;
  if (TooLarge()) return Add::kOk;
  Regular.emplace_back(std::string(name), std::string(value));
  return Add::kOk;
}

// A colon is no token character, so validName already turns pseudo-fields away.
bool ValidTrailerField(std::string_view name, std::string_view value) {
  return validName(name) && http::ValidFieldValue(value);
}

HandOver BuildRequest(const RequestFields& f, bool end_stream, http::Request& r) {
  const HandOver reset{HandOver::Kind::kReset, {}, false};
  if (!f.Method || !http::IsToken(*f.Method)) return reset;
  const std::string& method = *f.Method;
  const std::string authority = f.Authority.value_or("");
  // The authority is the request's host: held to the grammar of an HTTP/1 "Host" value.
  if (!http::ValidHostValue(authority)) return reset;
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
  std::string host_field;
  std::vector<std::string> cookies;
  http::HeaderBuilder fields;
  for (const auto& [name, value] : f.Regular) {
    if (name == "host") {
      if (host_field.empty()) host_field = value;
      continue;
    }
    if (name == "cookie") {
      cookies.push_back(value);
      continue;
    }
    fields.Add(name, value);
  }
  r.Headers = fields.Build();
  if (!http::ValidHostValue(host_field)) return reset;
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
  if (const auto expect = r.Headers.Values("Expect")) {
    if (expect->size() == 1 && http::EqualFold(expect->front(), "100-continue")) {
      r.Headers.Del("Expect");
      out.NeedsContinue = !end_stream;
    }
  }
  http::AddCacheControlForPragma(r.Headers);

  if (end_stream) {
    r.ContentLength = 0;
  } else if (const auto cl = r.Headers.Values("Content-Length")) {
    std::optional<int64_t> n;
    for (std::string_view v : *cl) {
      auto m = http::ParseContentLength(v);
      if (!m || (n && *n != *m)) return reset;
      n = m;
    }
    r.ContentLength = *n;
  } else {
    r.ContentLength = -1;
  }

  for (std::string_view name : http::kConnectionSpecificFields) {
    if (r.Headers.Has(name)) {
      out.What = HandOver::Kind::kAnswer400;
      out.Message = "request header " + util::Quote(name) + " is not valid in HTTP/2";
      return out;
    }
  }
  if (const auto te = r.Headers.Values("Te")) {
    for (std::string_view v : *te) {
      if (v != "trailers") {
        out.What = HandOver::Kind::kAnswer400;
        out.Message = "request header \"TE\" may only be \"trailers\" in HTTP/2";
        return out;
      }
    }
  }
  return out;
}

}  // namespace kelp::http2
