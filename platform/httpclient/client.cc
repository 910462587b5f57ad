#include "platform/httpclient/client.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "asio/experimental/concurrent_channel.hpp"
#include "platform/http/lex.h"
#include "platform/httpclient/answer_body.h"
#include "platform/httpclient/io.h"
#include "platform/httpclient/pool.h"
#include "platform/httpclient/wire.h"
#include "platform/util/base64.h"
#include "platform/util/counters.h"
#include "platform/util/ip.h"
#include "platform/util/quote.h"

namespace kelp::httpclient {

namespace {

using Tcp = asio::ip::tcp;
constexpr std::size_t kPiece = 32 * 1024;
// Turns of the event loop an exchange lets pass for a returned connection before it dials.
// One turn catches answers completing alongside; a few more catch those of the next batch of
// events, which is where they are when requests and answers alternate in bursts (measured at
// 16 and 128 client connections: 0.4 and 0.13 new connections per request after one turn,
// under 0.04 and 0.01 after four).
constexpr int kHandOverTurns = 4;
// How long a request of undeclared length and a method that rarely has a body may take to
// show its first body byte before it is sent chunked.
constexpr auto kBodyProbeWait = std::chrono::milliseconds(200);
// Bound on repeats over stale pooled connections; each one consumes a pooled connection.
constexpr int kMaxAttempts = 8;
// Interim answers taken before the final one. Destinations send one or two; without a bound
// one could keep an exchange busy for as long as the time limit allows, or for ever.
constexpr int kMaxInterimAnswers = 16;
constexpr std::string_view kHeaderTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kCanceled = "context canceled";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when a comma-separated value of field name holds token (any letter case).
bool hasToken(const http::Header& h, std::string_view name, std::string_view token) {
  return http::HasToken(h.Values(name), token);
}

std::string methodWord(std::string_view m) {
  if (m.empty()) return "Get";
  std::string w(m);
  for (size_t i = 1; i < w.size(); ++i) w[i] = lower(w[i]);
  return w;
}

std::string quoteURL(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string sysMessage(const std::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = lower(m[0]);
  return m;
}

// Kept out of coroutines: g++ 12 cannot hold arrays in a coroutine frame.
bool isAnyOf(std::string_view m, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), m) != set.end();
}
bool zeroLengthDeclared(std::string_view m) { return isAnyOf(m, {"POST", "PUT", "PATCH"}); }
bool rarelyHasBody(std::string_view m) {
  return isAnyOf(m, {"GET", "HEAD", "DELETE", "OPTIONS", "PROPFIND", "SEARCH"});
}
bool repeatableAfterSend(std::string_view m, const http::Header& h) {
  return isAnyOf(m, {"GET", "HEAD", "OPTIONS", "TRACE"}) || h.Has("Idempotency-Key") ||
         h.Has("X-Idempotency-Key");
}

std::string chunkSizeLine(std::size_t n) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%zx\r\n", n);
  return hex;
}

// "Host" as written: the authority with an empty port removed.
std::string hostField(std::string h) {
  size_t colon = h.rfind(':');
  size_t bracket = h.rfind(']');
  if (colon != std::string::npos && colon + 1 == h.size() &&
      (bracket == std::string::npos || colon > bracket)) {
    h.pop_back();
  }
  return h;
}

std::string hostPort(const asio::ip::address& a, unsigned port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

bool isV4Family(const asio::ip::address& a) { return a.is_v4() || a.to_v6().is_v4_mapped(); }

// The IPv4 form of an IPv4-mapped address; others unchanged.
asio::ip::address unmap(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

struct Dest {
  asio::ip::address Addr;  // IPv4-mapped destinations in IPv4 form
  uint16_t Port = 80;
  std::string Key;
};

// The destination of u: an IP literal host and a port (80 when absent or empty). Names are
// never looked up.
Result<Dest> parseDestination(const util::URL& u);

// destination() is a pure function of the host text, and most exchanges go where the last one
// went: the last result is kept per thread, which spares the address parsing and formatting.
Result<Dest> destination(const util::URL& u) {
  thread_local std::string last_host;
  thread_local Dest last;
  if (!last_host.empty() && u.Host == last_host) return last;
  Result<Dest> d = parseDestination(u);
  if (d.Ok()) {
    last_host = u.Host;
    last = *d;
  }
  return d;
}

Result<Dest> parseDestination(const util::URL& u) {
  std::string host = u.Host;
  std::string port;
  if (auto hp = util::SplitHostPort(u.Host); hp.Ok()) {
    host = hp->first;
    port = hp->second;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Dest d;
  if (!port.empty()) {
    unsigned long v = 0;
    bool ok = port.size() <= 5 &&
              std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) v = std::stoul(port);
    if (!ok || v > 65535) return Error("dial tcp: address " + u.Host + ": invalid port");
    d.Port = static_cast<uint16_t>(v);
  }
  auto ip = util::ParseIP(host);
  if (!ip) return Error("dial tcp: lookup " + host + ": no such host");
  asio::ip::address_v6::bytes_type bytes;
  std::copy(ip->begin(), ip->end(), bytes.begin());
  d.Addr = unmap(asio::ip::address_v6(bytes));
  d.Key = "http://" + hostPort(d.Addr, d.Port);
  return d;
}

// A fixed source address admits only destinations of its own family, unless unspecified.
Error familyCheck(const std::optional<asio::ip::address>& src, const asio::ip::address& dst) {
  if (!src) return {};
  asio::ip::address s = unmap(*src);
  if (s.is_unspecified()) return {};
  if (isV4Family(s) == isV4Family(dst)) return {};
  return Error("dial tcp: address " + hostPort(s, 0) + ": no suitable address found");
}

// The first read of a request body of undeclared length, run apart from the exchange so that
// waiting for it with a time limit never aborts it.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex) : Done(ex, 1), Buf(kPiece) {}
  // Carries the outcome of the read into Buf, once.
  asio::experimental::concurrent_channel<void(std::error_code, std::size_t)> Done;
  std::vector<char> Buf;
  std::optional<io::Outcome> Got;  // the outcome, once received
  asio::cancellation_signal Stop;  // aborts the read; emitted on the exchange's executor
};

asio::awaitable<io::Outcome> safeRead(std::shared_ptr<http::BodyReader> body,
                                      asio::mutable_buffer buf) {
  try {
    auto [ec, n] = co_await body->Read(buf);
    co_return io::Outcome{ec, n};
  } catch (const std::system_error& e) {
    co_return io::Outcome{e.code(), 0};
  } catch (...) {
    co_return io::Outcome{std::make_error_code(std::errc::io_error), 0};
  }
}

asio::awaitable<void> probeRead(std::shared_ptr<Probe> p, std::shared_ptr<http::BodyReader> body) {
  auto [ec, n] = co_await safeRead(std::move(body), asio::buffer(p->Buf));
  p->Done.try_send(ec, n);
}

// Starts reading body into buf in a coroutine of its own (a body read is a coroutine), as the
// asynchronous operation of a step: done gets its error and bytes, and its cancellation
// reaches the read.
template <typename Done>
void startBodyRead(const asio::any_io_executor& ex, std::shared_ptr<http::BodyReader> body,
                   asio::mutable_buffer buf, Done done) {
  auto slot = asio::get_associated_cancellation_slot(done);
  auto done_ex = asio::get_associated_executor(done);
  asio::co_spawn(
      ex, safeRead(std::move(body), buf),
      asio::bind_executor(
          done_ex, asio::bind_cancellation_slot(
                       slot, [done = std::move(done)](std::exception_ptr, io::Outcome o) mutable {
                         std::move(done)(std::get<0>(o), std::get<1>(o));
                       })));
}

class Exchange {
 public:
  // Cancelled by stop when connected, and by the awaiting coroutine's own cancellation.
  Exchange(const ClientSettings& settings, std::shared_ptr<Pool> pool, OutgoingRequest& req,
           asio::any_io_executor ex, asio::cancellation_slot stop)
      : settings_(settings),
        pool_(std::move(pool)),
        req_(req),
        ex_(std::move(ex)),
        alarm_(req.Steps ? *req.Steps : own_alarm_.emplace(ex_)),
        cancel_(stop) {
    auto now = Clock::now();
    if (settings_.Timeout > Clock::duration::zero()) {
      deadline_ = settings_.Timeout >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                                      : now + settings_.Timeout;
    }
  }

  // The whole exchange, in one frame with the Exchange. req and out live in the frame of Do,
  // which awaits this coroutine to its end: a request moved (eight strings and a header) or
  // a result handed back through co_spawn as a value would be copied around per exchange.
  // With stop it runs in the caller's coroutine and stop cancels it; without, it is a
  // coroutine of its own, cancelled by its own cancellation state.
  static asio::awaitable<void> Run(const ClientSettings& settings, std::shared_ptr<Pool> pool,
                                   OutgoingRequest& req, asio::any_io_executor ex,
                                   Result<Response>& out, asio::cancellation_slot stop);

 private:
  Error fail(std::string_view cause) {
    req_.Body->Close();
    return Error(methodWord(req_.Method) + " " + quoteURL(req_.URL.String(true)) + ": " +
                 std::string(cause));
  }
  // Why a step ended early: the exchange's deadline, its cancellation, or not at all (the
  // outcome is the operation's own).
  enum class Stop { kNone, kDeadline, kCanceled };
  Stop stopped(std::error_code ec) const {
    if (ec == asio::error::operation_aborted) return Stop::kCanceled;
    if (ec == asio::error::timed_out && Clock::now() >= deadline_) return Stop::kDeadline;
    return Stop::kNone;
  }
  static std::string stopCause(Stop st) {
    return std::string(st == Stop::kDeadline ? kHeaderTimeout : kCanceled);
  }
  // A step of the exchange: under its deadline (or the earlier at) and its cancellation, a
  // latched one included.
  template <typename Attempt, typename Start>
  asio::awaitable<std::error_code> step(Attempt attempt, Start start, std::size_t* n = nullptr,
                                        Clock::time_point at = Clock::time_point::max()) {
    return Step(
        alarm_, std::min(at, deadline_),
        [this, attempt = std::move(attempt)]() mutable -> std::error_code {
          if (cancel_.Fired()) return asio::error::operation_aborted;
          return attempt();
        },
        std::move(start), cancel_.Slot(), n);
  }
  // Waits for the first body read until at: its outcome, then kept in the probe, or the step's
  // timed_out or operation_aborted while it is still pending.
  asio::awaitable<std::error_code> awaitProbe(Clock::time_point at);
  asio::awaitable<Result<Response>> exchange();
  // The destination, or the exchange's failure.
  Result<Dest> target();
  // The request head as sent, once the framing is known.
  Result<std::string> headText();
  // A redirect whose Location is no URL reference fails the exchange.
  Error checkRedirect(Response& resp);
  // Sets the framing from what the request declares; false when the request, of unknown
  // length, rarely has a body and probeFraming must tell. Nearly every request is decided here,
  // without a coroutine.
  bool declaredFraming();
  asio::awaitable<Error> probeFraming();
  asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> dial(const Dest& d);
  // A destination with a limit and no idle connection: waits, within the exchange's limit, for
  // a returned connection (conn) or the permit to dial one (permit). Fails with the exchange's
  // stop cause.
  asio::awaitable<Error> claim(std::shared_ptr<DestGate> gate, const std::string& key,
                               std::unique_ptr<UpstreamConn>& conn, Permit& permit);
  // A connection to d: a new one, or under a limit an idle one or one handed over (reused
  // set), else one dialed with the permit when it is granted.
  asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> connect(const Dest& d, bool& reused);
  asio::awaitable<Error> sendBody(UpstreamConn& c);
  struct HeadResult {
    Result<wire::ResponseHead> Head;
    bool Repeatable = false;  // the connection ended before any byte of an answer
  };
  // Sends the request head; sent counts the bytes that went out.
  asio::awaitable<std::error_code> writeHead(UpstreamConn& c, const std::string& head,
                                             std::size_t& sent);
  asio::awaitable<HeadResult> readHead(UpstreamConn& c);
  Result<Response> buildResponse(wire::ResponseHead head, std::unique_ptr<UpstreamConn> conn);
  // For the answer body: the exchange's own alarm, or the borrowed one.
  BodyAlarm bodyAlarm() {
    if (own_alarm_) return BodyAlarm(std::move(*own_alarm_));
    return BodyAlarm(alarm_);
  }

  const ClientSettings& settings_;
  std::shared_ptr<Pool> pool_;
  OutgoingRequest& req_;  // in the frame of Do, which outlives the exchange
  asio::any_io_executor ex_;
  // Where the exchange's steps wait: the request's alarm, or one of its own (handed on to the
  // answer's body).
  std::optional<Alarm> own_alarm_;
  Alarm& alarm_;
  io::Cancellation cancel_;
  Clock::time_point deadline_ = Clock::time_point::max();
  wire::Framing framing_ = wire::Framing::kNone;
  int64_t length_ = 0;
  bool add_gzip_ = false;
  std::shared_ptr<Probe> probe_;  // first body read still to be sent
};

bool Exchange::declaredFraming() {
  if (req_.ContentLength > 0) {
    framing_ = wire::Framing::kLength;
    length_ = req_.ContentLength;
    return true;
  }
  if (req_.ContentLength == 0) {
    if (zeroLengthDeclared(req_.Method)) framing_ = wire::Framing::kLength;
    return true;
  }
  framing_ = wire::Framing::kChunked;
  return !rarelyHasBody(req_.Method);
}

asio::awaitable<Error> Exchange::probeFraming() {
  // Such a request usually has no body at all: wait briefly to tell.
  probe_ = std::make_shared<Probe>(ex_);
  asio::co_spawn(ex_, probeRead(probe_, req_.Body),
                 asio::bind_cancellation_slot(probe_->Stop.slot(), [](std::exception_ptr) {}));
  std::error_code ec = co_await awaitProbe(Clock::now() + kBodyProbeWait);
  if (!probe_->Got) {
    if (Stop st = stopped(ec); st != Stop::kNone) co_return fail(stopCause(st));
    co_return Error();  // still pending: chunked
  }
  auto [rec, n] = *probe_->Got;
  if (rec == asio::error::eof && n == 0) {
    framing_ = wire::Framing::kNone;
    probe_.reset();
    co_return Error();
  }
  if (rec && rec != asio::error::eof) co_return fail("reading request body: " + sysMessage(rec));
  co_return Error();
}

asio::awaitable<std::error_code> Exchange::awaitProbe(Clock::time_point at) {
  Probe& p = *probe_;
  if (!p.Got) {
    std::size_t n = 0;
    // A receive cut short (the brief wait, the deadline, cancellation) leaves the outcome in
    // the channel.
    std::error_code ec = co_await step(
        NoAttempt, [&p](auto done) { p.Done.async_receive(std::move(done)); }, &n, at);
    if (ec == asio::error::operation_aborted ||
        (ec == asio::error::timed_out && Clock::now() >= std::min(at, deadline_))) {
      co_return ec;
    }
    p.Got = io::Outcome{ec, n};
  }
  co_return std::get<0>(*p.Got);
}

asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> Exchange::dial(const Dest& d) {
  auto c = std::make_unique<UpstreamConn>(ex_, d.Key);
  Tcp::endpoint ep(d.Addr, d.Port);
  std::error_code ec;
  c->Sock.open(ep.protocol(), ec);
  if (ec) co_return Error("dial tcp " + hostPort(d.Addr, d.Port) + ": socket: " + sysMessage(ec));
  if (settings_.SourceAddr) {
    asio::ip::address src = unmap(*settings_.SourceAddr);
    if (src.is_unspecified()) {
      src = d.Addr.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::address(asio::ip::address_v6::any());
    }
    c->Sock.bind(Tcp::endpoint(src, 0), ec);
    if (ec) {
      co_return Error("dial tcp " + hostPort(src, 0) + "->" + hostPort(d.Addr, d.Port) +
                      ": bind: " + sysMessage(ec));
    }
  }
  bool waited = false;
  ec = co_await step([&] { return io::StartConnect(c->Sock, ep); },
                     [&](auto done) {
                       waited = true;
                       c->Sock.async_wait(Tcp::socket::wait_write, std::move(done));
                     });
  if (Stop st = stopped(ec); st != Stop::kNone) co_return Error(stopCause(st));
  if (!ec && waited) ec = io::ConnectError(c->Sock);
  if (ec) {
    co_return Error("dial tcp " + hostPort(d.Addr, d.Port) + ": connect: " + sysMessage(ec));
  }
  co_return std::move(c);
}

asio::awaitable<Error> Exchange::claim(std::shared_ptr<DestGate> gate, const std::string& key,
                                       std::unique_ptr<UpstreamConn>& conn, Permit& permit) {
  Pool::Claim claim(*pool_, std::move(gate), ex_);
  // A queued claim waits as a step of the exchange: its deadline and the request's
  // cancellation take it out of the queue at once.
  std::error_code ec = co_await step(
      [&claim]() -> std::error_code {
        return claim.Granted() ? std::error_code() : asio::error::would_block;
      },
      [&claim](auto done) { claim.Start(std::move(done)); });
  if (Stop st = stopped(ec); st != Stop::kNone) co_return Error(stopCause(st));
  conn = claim.Conn();
  if (conn) co_return Error();
  permit = claim.TakePermit();
  // Under the limit: as without one, a connection that may still come back is given a few
  // turns. When none in use ever came back (a destination that ends every connection after
  // its answer), they would be pure delay.
  if (claim.MayReturn() == 0) co_return Error();
  Pool::Waiter waiter(*pool_, key);
  for (int turn = 0; turn < kHandOverTurns && !waiter.Handed(); ++turn) {
    co_await asio::post(ex_, asio::use_awaitable);
  }
  conn = waiter.Done();
  if (conn) permit = Permit();
  co_return Error();
}

asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> Exchange::connect(const Dest& d,
                                                                           bool& reused) {
  if (!pool_->Limited()) co_return co_await dial(d);
  std::shared_ptr<DestGate> gate;
  std::unique_ptr<UpstreamConn> conn = pool_->Take(d.Key, gate);
  Permit permit;
  if (!conn) {
    if (Error err = co_await claim(std::move(gate), d.Key, conn, permit)) co_return err;
  }
  reused = conn != nullptr;
  if (conn) co_return std::move(conn);
  auto dialed = co_await dial(d);
  if (dialed.Ok()) (*dialed)->Held = std::move(permit);
  co_return dialed;
}

asio::awaitable<Error> Exchange::sendBody(UpstreamConn& c) {
  std::vector<char> buf(kPiece);
  uint64_t sent = 0;
  for (;;) {
    const char* data = buf.data();
    std::error_code rec;
    std::size_t got = 0;
    if (probe_) {
      rec = co_await awaitProbe(Clock::time_point::max());
      if (!probe_->Got) co_return Error(stopCause(stopped(rec)));
      got = std::get<1>(*probe_->Got);
      data = probe_->Buf.data();
    } else {
      std::size_t want = kPiece;
      if (framing_ == wire::Framing::kLength) {
        want = static_cast<std::size_t>(std::min<uint64_t>(kPiece, length_ - sent));
      }
      rec = co_await step(
          NoAttempt,
          [&](auto done) {
            startBodyRead(ex_, req_.Body, asio::buffer(buf.data(), want), std::move(done));
          },
          &got);
      if (Stop st = stopped(rec); st != Stop::kNone) co_return Error(stopCause(st));
    }
    if (rec && rec != asio::error::eof) {
      co_return Error("reading request body: " + sysMessage(rec));
    }
    if (got > 0) {
      std::vector<asio::const_buffer> out;
      std::string size_line;
      if (framing_ == wire::Framing::kChunked) {
        size_line = chunkSizeLine(got);
        out.push_back(asio::buffer(size_line));
      }
      out.push_back(asio::buffer(data, got));
      if (framing_ == wire::Framing::kChunked) out.push_back(asio::buffer("\r\n", 2));
      std::error_code wec = co_await step(
          NoAttempt, [&](auto done) { asio::async_write(c.Sock, out, std::move(done)); });
      if (Stop st = stopped(wec); st != Stop::kNone) co_return Error(stopCause(st));
      if (wec) co_return Error("write: " + sysMessage(wec));
      sent += got;
    }
    probe_.reset();
    if (framing_ == wire::Framing::kLength && sent == static_cast<uint64_t>(length_)) break;
    if (rec == asio::error::eof) {
      if (framing_ == wire::Framing::kLength) {
        co_return Error("request body ended after " + std::to_string(sent) + " of " +
                        std::to_string(length_) + " bytes");
      }
      break;
    }
  }
  if (framing_ == wire::Framing::kChunked) {
    std::error_code wec = co_await step(NoAttempt, [&](auto done) {
      asio::async_write(c.Sock, asio::buffer("0\r\n\r\n", 5), std::move(done));
    });
    if (Stop st = stopped(wec); st != Stop::kNone) co_return Error(stopCause(st));
    if (wec) co_return Error("write: " + sysMessage(wec));
  }
  co_return Error();
}

asio::awaitable<std::error_code> Exchange::writeHead(UpstreamConn& c, const std::string& head,
                                                     std::size_t& sent) {
  // A head nearly always fits the socket's send buffer: sent at once, it needs no wait and no
  // deadline timer.
  return step(
      [&] {
        std::error_code ec = io::TrySend(c.Sock, asio::buffer(head), sent);
        if (!ec && sent < head.size()) return std::error_code(asio::error::would_block);
        return ec;
      },
      [&](auto done) {
        asio::async_write(c.Sock, asio::buffer(head.data() + sent, head.size() - sent),
                          std::move(done));
      },
      &sent);
}

asio::awaitable<Exchange::HeadResult> Exchange::readHead(UpstreamConn& c) {
  std::string& buf = c.Buf;
  std::size_t scan = 0;
  bool saw_byte = !buf.empty();
  int interim = 0;
  for (;;) {
    std::size_t end = wire::FindHeadEnd(buf, scan);
    if (end > 0) {
      std::string_view head = std::string_view(buf).substr(0, end);
      if (wire::HeadLengthWithoutEnd(head) > wire::kMaxResponseHead) break;
      auto parsed = wire::ParseResponseHead(head);
      buf.erase(0, end);
      scan = 0;
      if (!parsed.Ok()) co_return HeadResult{parsed.Err()};
      // Interim answers are consumed; the final one follows on the same connection.
      if (parsed->Status >= 100 && parsed->Status < 200 && parsed->Status != 101) {
        if (++interim > kMaxInterimAnswers) {
          co_return HeadResult{
              Error("more than " + std::to_string(kMaxInterimAnswers) + " interim answers")};
        }
        continue;
      }
      co_return HeadResult{std::move(parsed)};
    }
    if (buf.size() > wire::kMaxResponseHead + 2) break;
    char* area = c.ReadArea(kPiece);
    std::size_t n = 0;
    // The one step every exchange waits in: the answer is rarely there yet, so no attempt.
    std::error_code ec = co_await step(
        NoAttempt,
        [&](auto done) { c.Sock.async_read_some(asio::buffer(area, kPiece), std::move(done)); },
        &n);
    buf.append(area, n);
    if (n > 0) saw_byte = true;
    if (Stop st = stopped(ec); st != Stop::kNone) co_return HeadResult{Error(stopCause(st))};
    if (ec == asio::error::eof) {
      co_return HeadResult{Error(saw_byte ? "unexpected EOF" : "EOF"), !saw_byte};
    }
    if (ec) {
      bool reset = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
      co_return HeadResult{Error("read: " + sysMessage(ec)), reset && !saw_byte};
    }
  }
  co_return HeadResult{Error("server response headers exceeded " +
                             std::to_string(wire::kMaxResponseHead) + " bytes; aborted")};
}

Result<Response> Exchange::buildResponse(wire::ResponseHead head,
                                         std::unique_ptr<UpstreamConn> conn) {
  Response resp;
  resp.Status = head.Status;
  resp.Headers = std::move(head.Headers);
  http::Header& h = resp.Headers;

  bool chunked = false;
  if (const auto te = h.Values("Transfer-Encoding")) {
    if (head.ProtoMinor >= 1) {
      if (te->size() != 1 || !http::EqualFold(http::TrimOWS(te->front()), "chunked")) {
        return fail("unsupported transfer encoding: " + util::Quote(te->front()));
      }
      chunked = true;
    }
    h.Del("Transfer-Encoding");
  }
  // An answer framed both ways leaves doubt about where it ended: its connection is not
  // trusted with another exchange.
  bool reusable = !hasToken(req_.Headers, "Connection", "close") &&
                  !hasToken(h, "Connection", "close") &&
                  (head.ProtoMinor >= 1 || hasToken(h, "Connection", "keep-alive")) &&
                  !(chunked && h.Has("Content-Length"));
  // Exchanges waiting for this destination need not wait for a connection that ends here.
  if (conn->Held && (!reusable || (!chunked && !h.Has("Content-Length")))) {
    conn->Held.WontReturn();
  }

  if (resp.Status == 101) {
    // The connection now speaks another protocol, which is never relayed.
    resp.ContentLength = 0;
    resp.Body = http::NoBody();
    return resp;
  }
  const bool no_body = req_.Method == "HEAD" || resp.Status == 204 || resp.Status == 304 ||
                       (resp.Status >= 100 && resp.Status < 200);
  const std::string length = h.Get("Content-Length");
  if (no_body) {
    resp.ContentLength = req_.Method == "HEAD" && !length.empty() ? std::stoll(length)
                         : req_.Method == "HEAD"                  ? -1
                                                                  : 0;
    resp.Body = http::NoBody();
    if (reusable && conn->Buf.empty()) pool_->Put(std::move(conn));
    return resp;
  }
  std::shared_ptr<http::BodyReader> body;
  if (chunked) {
    h.Del("Content-Length");
    h.Del("Trailer");
    resp.ContentLength = -1;
    body = std::make_shared<ConnBody>(std::move(conn), pool_, BodyFraming::kChunked, 0, reusable,
                                      bodyAlarm(), deadline_, req_.Cancel);
  } else if (!length.empty()) {
    resp.ContentLength = std::stoll(length);
    body =
        std::make_shared<ConnBody>(std::move(conn), pool_, BodyFraming::kLength, resp.ContentLength,
                                   reusable, bodyAlarm(), deadline_, req_.Cancel);
  } else {
    resp.ContentLength = -1;
    body = std::make_shared<ConnBody>(std::move(conn), pool_, BodyFraming::kUntilClose, 0, false,
                                      bodyAlarm(), deadline_, req_.Cancel);
  }
  if (add_gzip_ && http::EqualFold(h.Get("Content-Encoding"), "gzip")) {
    h.Del("Content-Encoding");
    h.Del("Content-Length");
    resp.ContentLength = -1;
    body = std::make_shared<GzipBody>(std::move(body));
  }
  resp.Body = std::move(body);
  return resp;
}

asio::awaitable<void> Exchange::Run(const ClientSettings& settings, std::shared_ptr<Pool> pool,
                                    OutgoingRequest& req, asio::any_io_executor ex,
                                    Result<Response>& out, asio::cancellation_slot stop) {
  Exchange x(settings, std::move(pool), req, std::move(ex), stop);
  out = co_await x.exchange();
  if (x.probe_ && !x.probe_->Got) {
    // The exchange failed with the first body read still pending. Abort it and let it end, so
    // that it never reads the body alongside whoever reads it next.
    x.probe_->Stop.emit(asio::cancellation_type::terminal);
    Probe& p = *x.probe_;
    co_await Step(x.alarm_, Clock::now() + std::chrono::seconds(1), NoAttempt,
                  [&p](auto done) { p.Done.async_receive(std::move(done)); });
  }
}

Result<Dest> Exchange::target() {
  if (req_.URL.Scheme != "http") {
    return fail("unsupported protocol scheme " + quoteURL(req_.URL.Scheme));
  }
  if (req_.URL.Host.empty()) return fail("no Host in request URL");
  auto dest = destination(req_.URL);
  if (!dest.Ok()) return fail(dest.Err().Message());
  if (Error err = familyCheck(settings_.SourceAddr, dest->Addr)) return fail(err.Message());
  return dest;
}

Result<std::string> Exchange::headText() {
  http::Header& headers = req_.Headers;
  if (req_.URL.HasUser && headers.Get("Authorization").empty()) {
    headers.Set("Authorization",
                "Basic " + util::Base64Encode(req_.URL.User + ":" + req_.URL.Password));
  }
  add_gzip_ = !headers.Has("Accept-Encoding") && !headers.Has("Range") && req_.Method != "HEAD";
  const std::string uri = req_.URL.RequestURI();
  const std::string host = hostField(req_.Host.empty() ? req_.URL.Host : req_.Host);
  wire::RequestHead rh{.Method = req_.Method,
                       .RequestURI = uri,
                       .Host = host,
                       .Body = framing_,
                       .Length = length_,
                       .AddGzip = add_gzip_};
  auto head_text = wire::WriteRequestHead(rh, headers);
  if (!head_text.Ok()) return fail(head_text.Err().Message());
  return head_text;
}

Error Exchange::checkRedirect(Response& resp) {
  // Redirects are never followed, but a Location that is no URL reference fails them.
  const int s = resp.Status;
  const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  if (!redirect || ((s == 307 || s == 308) && req_.ContentLength != 0)) return Error();
  std::string location = resp.Headers.Get("Location");
  if (location.empty()) return Error();
  if (auto parsed = util::ParseURL(location); !parsed.Ok()) {
    resp.Body->Close();
    return fail("failed to parse Location header " + util::Quote(location) + ": " +
                parsed.Err().Message());
  }
  return Error();
}

asio::awaitable<Result<Response>> Exchange::exchange() {
  // What needs no wait is done apart: the frame of this coroutine keeps room for every text
  // it makes, and a frame over 1 KiB is not recycled.
  Result<Dest> dest = target();
  if (!dest.Ok()) co_return dest.Err();
  if (!declaredFraming()) {
    if (Error err = co_await probeFraming()) co_return err;
  }
  const bool has_body =
      framing_ == wire::Framing::kChunked || (framing_ == wire::Framing::kLength && length_ > 0);
  Result<std::string> head_text = headText();
  if (!head_text.Ok()) co_return head_text.Err();

  const bool repeat_after_send = repeatableAfterSend(req_.Method, req_.Headers);
  for (int attempt = 1;; ++attempt) {
    // A destination with a limit takes its own way in connect(), idle connections included,
    // so that this frame, which asio recycles only up to 1 KiB, stays as it is without one.
    const bool limited = pool_->Limited();
    std::unique_ptr<UpstreamConn> conn = limited ? nullptr : pool_->Take(dest->Key);
    if (!conn && !limited) {
      Pool::Waiter waiter(*pool_, dest->Key);
      for (int turn = 0; turn < kHandOverTurns && !waiter.Handed(); ++turn) {
        co_await asio::post(ex_, asio::use_awaitable);
      }
      conn = waiter.Done();
    }
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await connect(*dest, reused);
      if (!dialed.Ok()) co_return fail(dialed.Err().Message());
      conn = std::move(dialed).Value();
    }
    util::Count(reused ? util::Stat::kUpstreamReuses : util::Stat::kUpstreamDials);
    // A pooled connection may have been closed by the destination since it was checked.
    const bool may_repeat = reused && !has_body && attempt < kMaxAttempts;

    std::size_t sent = 0;
    std::error_code wec = co_await writeHead(*conn, *head_text, sent);
    if (Stop st = stopped(wec); st != Stop::kNone) co_return fail(stopCause(st));
    if (wec) {
      if (may_repeat && sent == 0) continue;
      co_return fail("write: " + sysMessage(wec));
    }
    if (has_body) {
      if (Error err = co_await sendBody(*conn)) co_return fail(err.Message());
    }
    req_.Body->Close();

    HeadResult got = co_await readHead(*conn);
    if (!got.Head.Ok()) {
      if (may_repeat && repeat_after_send && got.Repeatable) continue;
      co_return fail(got.Head.Err().Message());
    }
    auto resp = buildResponse(std::move(got.Head).Value(), std::move(conn));
    if (!resp.Ok()) co_return resp;
    resp->Reused = reused;
    if (Error err = checkRedirect(*resp)) co_return err;
    co_return resp;
  }
}

}  // namespace

Result<OutgoingRequest> NewRequest(std::string method, std::string_view url,
                                   std::shared_ptr<http::BodyReader> body) {
  auto u = util::ParseURL(url);
  if (!u.Ok()) return u.Err();
  return NewRequest(std::move(method), std::move(u).Value(), std::move(body));
}

OutgoingRequest NewRequest(std::string method, util::URL url,
                           std::shared_ptr<http::BodyReader> body) {
  OutgoingRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Host = hostField(req.URL.Host);
  req.Body = body ? std::move(body) : http::NoBody();
  return req;
}

Client::Client(ClientSettings settings)
    : settings_(std::move(settings)),
      pool_(std::make_shared<Pool>(settings_.MaxIdlePerHost,
                                   std::max(0, settings_.MaxConnsPerHost))) {}

Client::~Client() = default;

asio::awaitable<Result<Response>> Client::Do(OutgoingRequest req) {
  // A coroutine of its own, so that its cancellation is reported as a value and never
  // changes how the caller's coroutine treats its own cancellation. It follows no
  // cancellation state: the caller's reaches it as the exchange's signal, as a request's would.
  auto ex = co_await asio::this_coro::executor;
  Result<Response> out;
  asio::cancellation_signal stop;
  asio::cancellation_slot own = (co_await asio::this_coro::cancellation_state).slot();
  if (own.is_connected()) {
    own.assign([&stop](asio::cancellation_type type) { stop.emit(type); });
  }
  co_await asio::co_spawn(
      ex, Exchange::Run(settings_, pool_, req, ex, out, stop.slot()),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (own.is_connected()) own.clear();
  co_return out;
}

asio::awaitable<Result<Response>> Client::Do(OutgoingRequest req, asio::cancellation_slot stop) {
  // In the caller's coroutine: no coroutine of its own to start, and no trip through the event
  // loop to hand the result back. Every step the exchange waits in is bound to stop, so the
  // caller's own cancellation state is neither used nor changed; its awaits report their
  // failures as values meanwhile.
  auto ex = co_await asio::this_coro::executor;
  Result<Response> out;
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await Exchange::Run(settings_, pool_, req, ex, out, stop);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return out;
}

}  // namespace kelp::httpclient
