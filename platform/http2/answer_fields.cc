#include "platform/http2/answer_fields.h"

#include <ctime>

#include "platform/http/date.h"
#include "platform/http/lex.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"

namespace kelp::http2 {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has(const Fields& f, std::string_view name) {
  for (const auto& [k, v] : f) {
    if (k == name) return true;
  }
  return false;
}

}  // namespace

Fields EncodeFields(int status, const http::Header& h) {
  Fields f;
  f.emplace_back(":status", std::to_string(status));
  for (const auto& [name, values] : h) {
    if (!http::IsToken(name) || http::IsConnectionSpecific(name)) continue;
    std::string key = lower(name);
    for (std::string_view v : values) {
      if (http::ValidFieldValue(v)) f.emplace_back(key, v);
    }
  }
  return f;
}

void CompleteFields(Fields& f, int status, bool head, std::string_view body, bool done) {
  bool allowed = http::BodyAllowedForStatus(status);
  if (!has(f, "date")) f.emplace_back("date", http::HTTPDateNow());
  // Encoded bytes would be sniffed as the compressed format rather than the content, so a
  // content-encoding field turns sniffing off.
  if (allowed && !body.empty() && !has(f, "content-type") && !has(f, "content-encoding")) {
    f.emplace_back("content-type",
                   std::string(http::DetectContentType(body.substr(0, http::kSniffLen))));
  }
  if (done && allowed && !has(f, "content-length") && (!body.empty() || !head)) {
    f.emplace_back("content-length", std::to_string(body.size()));
  }
}

std::vector<nghttp2_nv> ToNV(const Fields& f) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(f.size());
  for (const auto& [k, v] : f) {
    nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                  const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(),
                  v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

asio::awaitable<void> AnswerHeaderTooLarge(http::ResponseWriter& w) {
  // Static, so the buffer stays valid while the write is suspended.
  static constexpr std::string_view kBody =
      "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";
  w.WriteHeader(431);
  co_await w.Write(asio::buffer(kBody));
}

}  // namespace kelp::http2
