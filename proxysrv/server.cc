#include "proxysrv/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/record.h"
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
// How it ended: relayed whole, the client gone (a write failed), or the destination's body
// failed or passed the exchange's time limit.
asio::awaitable<http::Outcome> copyBody(http::ResponseWriter& w, http::BodyReader& body,
                                        int64_t length) {
  // A small body gets a small buffer: most answers are, and a 32 KiB block taken and freed
  // per request costs the allocator more than the copy.
  const std::size_t size = length >= 0 && length < static_cast<int64_t>(kCopyChunk)
                               ? static_cast<std::size_t>(length) + 1
                               : kCopyChunk;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    auto [ec, n] = co_await body.Read(asio::buffer(buf.get(), size));
    if (n > 0 && co_await w.Write(asio::buffer(buf.get(), n))) co_return http::Outcome::kClientGone;
    if (ec == asio::error::timed_out) co_return http::Outcome::kUpstreamTimeout;
    if (ec && ec != asio::error::eof) co_return http::Outcome::kUpstreamFailed;
    // A read that gives nothing and no error would spin here forever.
    if (ec || n == 0) co_return http::Outcome::kRelayed;
  }
}

// An answer of the proxy's own instead of the destination's; status 0 for none.
struct Refusal {
  int Status = 0;
  std::string Text;
  http::Outcome Why = http::Outcome::kRelayed;
};

// Why the proxy answers r itself, if it does: the credentials, the form of the target and the
// destination, checked in that order.
Refusal refusal(const Handler& h, http::ResponseWriter& w, const http::Request& r) {
  if (!CheckBasicProxyAuth(r.Headers, h.User, h.Pass)) {
    w.header().Set("Proxy-Authenticate", "Basic realm=\"" + h.Realm + "\"");
    return {407, "proxy authentication required",
            r.Headers.Has("Proxy-Authorization") ? http::Outcome::kAuthBad
                                                 : http::Outcome::kAuthMissing};
  }
  if (r.Target.Scheme != "http" || r.Target.Host.empty()) {
    return {400, "absolute http:// URL required", http::Outcome::kNotAbsolute};
  }
  std::string host = r.Target.Host;
  std::string port = "80";
  if (auto split = util::SplitHostPort(r.Target.Host); split.Ok()) {
    host = std::move(split->first);
    port = std::move(split->second);
  }
  if (!h.Allow.AllowedDest(host, port)) {
    return {403, "destination not allowed", http::Outcome::kDestForbidden};
  }
  return {};
}

// The destination's answer when it cannot be relayed.
Refusal upstreamRefusal(Result<httpclient::Response>& resp) {
  if (!resp.Ok()) {
    const std::string& why = resp.Err().Message();
    return {502, "upstream: " + why,
            why.find("Client.Timeout exceeded") != std::string::npos
                ? http::Outcome::kUpstreamTimeout
                : http::Outcome::kUpstreamFailed};
  }
  httpclient::Response& up = resp.Value();
  // The writer takes only 100..999; a code below that cannot be relayed as received.
  if (up.Status < 100 || up.Status > 999) {
    if (up.Body) up.Body->Close();
    char code[16];
    std::snprintf(code, sizeof code, "%03d", up.Status);
    return {502, std::string("upstream: malformed HTTP status code \"") + code + "\"",
            http::Outcome::kUpstreamFailed};
  }
  return {};
}

// The request for the destination, made of the client's. Made outside the handler, whose
// coroutine frame would otherwise keep room for it while the answer is awaited: a frame that
// size is not recycled.
httpclient::OutgoingRequest outgoing(http::Request& r) {
  // The target as parsed is the URL requested: printing it and parsing the text again gives
  // the same request line, host and credentials, and costs a parse per request.
  httpclient::OutgoingRequest out = httpclient::NewRequest(r.Method, std::move(r.Target), r.Body);
  out.ContentLength = r.ContentLength;
  // The client's fields are not needed again.
  moveHeader(out.Headers, std::move(r.Headers));
  out.Headers.Del("Proxy-Authorization");
  // Also aborts reads of the answer body, so a client gone mid-copy frees the destination.
  out.Cancel = r.Cancel;
  return out;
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
  // One place that awaits an error answer and one for the destination's: the coroutine frame
  // keeps room for what every await holds, and a frame over 1 KiB is not recycled.
  Refusal no = refusal(*this, w, r);
  Result<httpclient::Response> resp;
  if (!no.Status) {
    const auto start = std::chrono::steady_clock::now();
    // Bound to the request's signal: a client that goes away aborts the exchange at any stage.
    resp = co_await Upstream->Do(outgoing(r), r.Cancel);
    no = upstreamRefusal(resp);
    if (r.Record && !no.Status) r.Record->Upstream = std::chrono::steady_clock::now() - start;
  }
  if (r.Record) r.Record->Result = no.Why;
  if (no.Status) {
    co_await http::WriteTextError(w, no.Text, no.Status);
    co_return;
  }
  httpclient::Response& up = resp.Value();
  BodyCloser closer(up.Body);
  moveHeader(w.header(), std::move(up.Headers));
  w.WriteHeader(up.Status);
  if (!up.Body) co_return;
  const http::Outcome how = co_await copyBody(w, *up.Body, up.ContentLength);
  if (r.Record) r.Record->Result = how;
}

}  // namespace kelp::proxysrv
