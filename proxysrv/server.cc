#include "proxysrv/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/response.h"
#include "platform/httpclient/client.h"
#include "platform/util/async.h"
#include "platform/util/ip.h"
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

// How a failed exchange or answer body ends the request: the time limit, the client leaving
// (which cancels the exchange) or any other failure of the destination.
http::Outcome upstreamOutcome(std::error_code ec) {
  if (ec == httpclient::BodyError::kTimeout) return http::Outcome::kUpstreamTimeout;
  if (ec == httpclient::BodyError::kCanceled) return http::Outcome::kClientGone;
  return http::Outcome::kUpstreamFailed;
}
http::Outcome upstreamOutcome(const Error& err) {
  const std::string& m = err.Message();
  if (m.find("(Client.Timeout exceeded") != std::string::npos) {
    return http::Outcome::kUpstreamTimeout;
  }
  if (m.ends_with(": context canceled")) return http::Outcome::kClientGone;
  return http::Outcome::kUpstreamFailed;
}

// Copies the upstream body to the client until it ends or a read or write fails, and says
// which: kRelayed when the body ended. length is the declared length, or -1.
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
    if (ec == asio::error::eof) co_return http::Outcome::kRelayed;
    // A read that gives nothing and no error would spin here forever.
    if (ec || n == 0) co_return upstreamOutcome(ec);
  }
}

// An answer of the proxy's own instead of the destination's; status 0 for none.
struct Refusal {
  int Status = 0;
  std::string Text;
  http::Outcome Why = http::Outcome::kRelayed;
};

// Refusal::Status values that are not answers: the credentials wait for a hashing thread; the
// client left while they did.
constexpr int kCheckSlowly = -1;
constexpr int kClientLeft = -2;

// The 407. A request that carried credentials is a failed login for the brake, unless it was
// counted already.
Refusal challenge(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                  bool counted = false) {
  if (h.Brake && !counted && r.Headers.Has("Proxy-Authorization")) {
    h.Brake->Failed(r.RemoteAddr, Clock::now());
  }
  w.header().Set("Proxy-Authenticate", "Basic realm=\"" + h.Realm + "\"");
  // Only a record asks which: no field, or one that failed.
  const bool missing = r.Record && !r.Headers.Has("Proxy-Authorization");
  return {407, "proxy authentication required",
          missing ? http::Outcome::kAuthMissing : http::Outcome::kAuthBad};
}

// The 429 of an address that used up its failed logins, with the whole seconds until its
// window ends: a client that waits that long is let through.
Refusal throttled(http::ResponseWriter& w, Clock::duration left) {
  const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  w.header().Set("Retry-After", std::to_string(std::max<int64_t>(1, secs)));
  return {429, "too many failed logins", http::Outcome::kAuthThrottled};
}

// The form of the target and the destination, checked in that order once the credentials
// passed.
Refusal targetRefusal(const Handler& h, const http::Request& r) {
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

// The destination the record names for a target's host if it is an IP literal: "ip:port",
// "[v6]:port".
std::optional<std::string> literalDest(std::string_view hostport) {
  // Views into the host or the split, which outlive them: no copy but the result.
  std::string_view host = hostport;
  std::string_view port = "80";
  const auto split = util::SplitHostPort(hostport);
  if (split.Ok()) {
    host = split->first;
    port = split->second;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!util::ParseIP(host)) return std::nullopt;
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string dest;
  dest.reserve(host.size() + port.size() + 3);
  if (v6) dest.push_back('[');
  dest.append(host);
  if (v6) dest.push_back(']');
  dest.push_back(':');
  dest.append(port);
  return dest;
}

// Notes the destination of an absolute http target whose host is an IP literal, whatever the
// answer.
void noteDest(http::RequestRecord& rec, const http::Request& r) {
  if (r.Target.Scheme != "http" || r.Target.Host.empty()) return;
  // The last host a thread noted and what it came to: a connection's requests mostly share
  // one, and splitting and parsing it costs ten times the comparison.
  thread_local std::string last_host;
  thread_local std::optional<std::string> last_dest;
  if (r.Target.Host != last_host) {
    last_dest = literalDest(r.Target.Host);
    last_host = r.Target.Host;
  }
  if (last_dest) rec.Dest = *last_dest;
}

// What the credentials come to without a slow hash: the pair, or a login the cache holds,
// passes; only the users file's hash can tell the rest.
enum class Login { kPass, kFail, kHash };

Login quickCheck(const Handler& h, const std::optional<BasicCredentials>& c) {
  if (!c) return Login::kFail;
  if (!h.People) return SameCredentials(*c, h.User, h.Pass) ? Login::kPass : Login::kFail;
  if (!h.Pass.empty() && SameCredentials(*c, h.User, h.Pass)) return Login::kPass;
  // What the hash cannot take fails at once; its length is the client's own knowledge.
  if (c->Pass().size() > kMaxPassword || c->Pass().find('\0') != std::string_view::npos) {
    return Login::kFail;
  }
  const LoginKey key = h.Checked->Key(c->User(), c->Pass());
  return h.Checked->Hit(key, SuccessCache::Clock::now()) ? Login::kPass : Login::kHash;
}

// Why the proxy answers r itself, if it does: the brake, the credentials, the form of the
// target and the destination, checked in that order. kCheckSlowly when the credentials need
// the hashing threads.
Refusal refusal(const Handler& h, http::ResponseWriter& w, const http::Request& r) {
  const std::optional<BasicCredentials> c = DecodeBasicProxyAuth(r.Headers);
  if (c && r.Record) r.Record->User = std::string(c->User());
  if (h.Brake) {
    if (auto left = h.Brake->Refused(r.RemoteAddr, Clock::now())) return throttled(w, *left);
  }
  switch (quickCheck(h, c)) {
    case Login::kPass:
      return targetRefusal(h, r);
    case Login::kHash:
      return {kCheckSlowly, {}};
    case Login::kFail:
      break;
  }
  return challenge(h, w, r);
}

// The rest of refusal for credentials that only the users file's hash can tell: a name the
// file does not hold is hashed against its decoy, so it takes as long as a wrong password.
// Waits without holding the io thread, and ends with kClientLeft when r is cancelled.
asio::awaitable<Refusal> slowRefusal(const Handler& h, http::ResponseWriter& w,
                                     const http::Request& r) {
  // Decoded again, so the credentials are not in the frame of every request.
  const std::optional<BasicCredentials> c = DecodeBasicProxyAuth(r.Headers);
  const std::string* hash = h.People->Find(c->User());
  // Counted as a failure while it runs, so that many guesses at once get no more than the
  // limit; taken back unless it fails.
  std::optional<Clock::time_point> window;
  if (h.Brake) {
    Throttle::Ahead ahead = h.Brake->CountAhead(r.RemoteAddr, Clock::now());
    if (ahead.Refused) co_return throttled(w, *ahead.Refused);
    window = ahead.Window;
  }
  // The one way a wait here ends: its answer, or the request's signal (the client left).
  Alarm alarm(co_await asio::this_coro::executor);
  const LoginKey key = h.Checked->Key(c->User(), c->Pass());
  std::size_t matched = 0;  // the hash's answer comes as the step's count: 1 for a match
  const std::error_code ec = co_await Step(
      alarm, Clock::time_point::max(), NoAttempt,
      [&](auto done) {
        h.Hashing->Verify(key, c->Pass(), hash ? *hash : h.People->Decoy(), hash != nullptr,
                          std::move(done));
      },
      r.Cancel, &matched);
  const bool ok = !ec && matched == 1;
  if (window && (ec || ok)) h.Brake->Refund(r.RemoteAddr, *window);
  if (ec == asio::error::operation_aborted) co_return Refusal{kClientLeft, {}};
  if (ec) {
    // Every hashing thread is taken and the queue full: not the client's fault.
    w.header().Set("Retry-After", "1");
    co_return Refusal{503, "too many logins at once", http::Outcome::kServerAnswer};
  }
  if (!ok) co_return challenge(h, w, r, /*counted=*/true);
  co_return targetRefusal(h, r);
}

// The destination's answer when it cannot be relayed; why only when recorded.
Refusal upstreamRefusal(Result<httpclient::Response>& resp, bool recorded) {
  if (!resp.Ok()) {
    return {502, "upstream: " + resp.Err().Message(),
            recorded ? upstreamOutcome(resp.Err()) : http::Outcome::kUpstreamFailed};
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
  out.Steps = r.Steps;
  return out;
}

}  // namespace

void copyHeader(http::Header& dst, const http::Header& src) {
  for (const auto& [name, values] : src) {
    for (std::string_view v : values) dst.Add(name, v);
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
  http::RequestRecord* const rec = r.Record;
  if (rec) noteDest(*rec, r);
  Refusal no = refusal(*this, w, r);
  if (no.Status == kCheckSlowly) {
    no = co_await slowRefusal(*this, w, r);
    if (no.Status == kClientLeft) {
      if (rec) rec->Result = http::Outcome::kClientGone;
      co_return;
    }
  }
  Result<httpclient::Response> resp;
  if (!no.Status) {
    const Clock::time_point start = rec ? Clock::now() : Clock::time_point();
    // Bound to the request's signal: a client that goes away aborts the exchange at any stage.
    resp = co_await Upstream->Do(outgoing(r), r.Cancel);
    if (rec && resp.Ok()) {
      rec->Upstream = Clock::now() - start;
      rec->Reused = resp->Reused;
    }
    no = upstreamRefusal(resp, rec != nullptr);
  }
  if (no.Status) {
    if (rec) rec->Result = no.Why;
    co_await http::WriteTextError(w, no.Text, no.Status);
    co_return;
  }
  httpclient::Response& up = resp.Value();
  BodyCloser closer(up.Body);
  moveHeader(w.header(), std::move(up.Headers));
  w.WriteHeader(up.Status);
  // Plain statements: no await inside a condition, which g++ 12 may miscompile.
  http::Outcome done = http::Outcome::kRelayed;
  if (up.Body) done = co_await copyBody(w, *up.Body, up.ContentLength);
  // Status and fields are out: only the way the answer ends can still tell the client.
  if (done != http::Outcome::kRelayed) w.Abort();
  if (rec) rec->Result = done;
}

}  // namespace kelp::proxysrv
