#include "proxysrv/server.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/response.h"
#include "platform/httpclient/client.h"
#include "platform/util/async.h"
#include "platform/util/url.h"
#include "proxysrv/auth.h"
#include "proxysrv/config.h"

namespace kelp::proxysrv {

namespace {

// Largest piece of an answer body handed to the writer at once.
constexpr std::size_t kCopyChunk = 32 * 1024;

// Closes the upstream body on every way out of the relay, exceptions included: a body read to
// its end returns the connection to the pool, one closed earlier closes it.
class BodyCloser {
 public:
  explicit BodyCloser(std::shared_ptr<http::BodyReader> body) : body_(std::move(body)) {}
  ~BodyCloser() {
    if (body_) body_->Close();
  }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  std::shared_ptr<http::BodyReader> body_;
};

// Copies the upstream body to the client until it ends or a read or write fails. length is
// the declared length, or -1.
asio::awaitable<void> copyBody(http::ResponseWriter& w, http::BodyReader& body, int64_t length) {
  // A small body gets a small buffer: most answers are, and a 32 KiB block taken and freed
  // per request costs the allocator more than the copy.
  const std::size_t size = length >= 0 && length < static_cast<int64_t>(kCopyChunk)
                               ? static_cast<std::size_t>(length) + 1
                               : kCopyChunk;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    auto [ec, n] = co_await body.Read(asio::buffer(buf.get(), size));
    if (n > 0 && co_await w.Write(asio::buffer(buf.get(), n))) co_return;
    // A read that gives nothing and no error would spin here forever.
    if (ec || n == 0) co_return;
  }
}

}  // namespace

void copyHeader(http::Header& dst, const http::Header& src) {
  for (const auto& [name, values] : src) {
    for (const std::string& v : values) dst.Add(name, v);
  }
}

void moveHeader(http::Header& dst, http::Header&& src) {
  // Into an empty header, with every name already canonical, the whole map can move: no node,
  // name or value is copied. Otherwise it is the copy.
  const auto isCanonical = [](const auto& f) { return http::IsCanonicalKey(f.first); };
  if (dst.Empty() &&
      (src.OnlyCanonicalNames() || std::all_of(src.begin(), src.end(), isCanonical))) {
    dst = std::move(src);
  } else {
    copyHeader(dst, src);
  }
  src = http::Header();
}

asio::awaitable<void> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!CheckBasicProxyAuth(r.Headers, User, Pass)) {
    w.header().Set("Proxy-Authenticate", "Basic realm=\"" + Realm + "\"");
    co_await http::WriteTextError(w, "proxy authentication required", 407);
    co_return;
  }
  if (r.Target.Scheme != "http" || r.Target.Host.empty()) {
    co_await http::WriteTextError(w, "absolute http:// URL required", 400);
    co_return;
  }

  std::string host = r.Target.Host;
  std::string port = "80";
  if (auto split = util::SplitHostPort(r.Target.Host); split.Ok()) {
    host = std::move(split->first);
    port = std::move(split->second);
  }
  if (!Allow.AllowedDest(host, port)) {
    co_await http::WriteTextError(w, "destination not allowed", 403);
    co_return;
  }

  // The target as parsed is the URL requested: printing it and parsing the text again gives
  // the same request line, host and credentials, and costs a parse per request.
  httpclient::OutgoingRequest out = httpclient::NewRequest(r.Method, std::move(r.Target), r.Body);
  out.ContentLength = r.ContentLength;
  // The client's fields are not needed again.
  moveHeader(out.Headers, std::move(r.Headers));
  out.Headers.Del("Proxy-Authorization");
  // Also aborts reads of the answer body, so a client gone mid-copy frees the destination.
  out.Cancel = r.Cancel;

  // Bound to the request's signal: a client that goes away aborts the exchange at any stage.
  Result<httpclient::Response> resp = co_await Upstream->Do(std::move(out), r.Cancel);
  if (!resp.Ok()) {
    co_await http::WriteTextError(w, "upstream: " + resp.Err().Message(), 502);
    co_return;
  }

  httpclient::Response& up = resp.Value();
  BodyCloser closer(up.Body);
  // The writer takes only 100..999; a code below that cannot be relayed as received.
  if (up.Status < 100 || up.Status > 999) {
    char code[16];
    std::snprintf(code, sizeof code, "%03d", up.Status);
    co_await http::WriteTextError(
        w, std::string("upstream: malformed HTTP status code \"") + code + "\"", 502);
    co_return;
  }
  moveHeader(w.header(), std::move(up.Headers));
  w.WriteHeader(up.Status);
  if (up.Body) co_await copyBody(w, *up.Body, up.ContentLength);
}

}  // namespace kelp::proxysrv
