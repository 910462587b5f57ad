#include "platform/http1/conn.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/chunked.h"
#include "platform/http1/parser.h"
#include "platform/http1/response.h"
#include "platform/util/async.h"
#include "platform/util/log.h"
#include "platform/util/stacktrace.h"

namespace kelp::http1 {

namespace {

constexpr std::size_t kReadChunk = 16384;
// Unread request body the server reads and drops to keep a connection.
constexpr std::size_t kMaxDiscard = 262144;
// Body of an "OPTIONS *" request that is read and dropped.
constexpr std::size_t kMaxOptionsBody = 4096;
// How long a closing connection waits for the peer after ending its sending side.
constexpr auto kCloseWait = std::chrono::milliseconds(500);

using ReadResult = std::pair<std::error_code, std::size_t>;

class H1Conn;

// The request body as the handler reads it, straight from the connection's input.
class Body final : public http::BodyReader {
 public:
  Body(H1Conn& c, const RequestHead& h, Response& w)
      : c_(&c),
        left_(h.ContentLength > 0 ? h.ContentLength : 0),
        chunked_(h.Chunked),
        expect_(h.ExpectContinue),
        w_(w),
        at_end_(h.ContentLength == 0) {}

  // The exchange reads from a chain that the request's signal may cancel; such a caller gets
  // an error value, never an exception from the awaits inside.
  asio::awaitable<ReadResult> Read(asio::mutable_buffer buf) override {
    if (closed_ || !c_)
      co_return ReadResult{std::make_error_code(std::errc::bad_file_descriptor), 0};
    bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    ReadResult r = co_await read(buf, nullptr);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return r;
  }
  void Close() override { closed_ = true; }

  // Reads from the connection until the body ends, with an optional limit.
  asio::awaitable<ReadResult> read(asio::mutable_buffer buf, const Deadline* dl);
  // Reads and drops what is left, at most limit bytes; true when the body's end was reached.
  asio::awaitable<bool> Discard(std::size_t limit, const Deadline* dl);
  bool AtEnd() const { return at_end_; }
  bool Broken() const { return static_cast<bool>(err_); }
  // The connection is done with this request; later reads fail.
  void Detach() {
    closed_ = true;
    c_ = nullptr;
  }

 private:
  void ended();

  H1Conn* c_;
  int64_t left_;
  bool chunked_;
  bool expect_;
  Response& w_;
  bool at_end_;
  bool closed_ = false;
  http::ChunkedDecoder dec_{http::kRequestChunkLimits};
  std::error_code err_;
};

class H1Conn final : public Sink {
 public:
  H1Conn(TlsStream& s, http::ConnControl& ctl, http::Handler& h, const Limits& lim,
         const asio::any_io_executor& ex)
      : s_(s), ctl_(ctl), h_(h), lim_(lim), ex_(ex), alarm_(ex), send_wake_(ex) {}

  asio::awaitable<void> Run() {
    ctl_.OnShutdown([this] {
      // Only a connection waiting for its next request is ended at once; a new one still
      // sends its first (the server closes it when it stays silent).
      if (phase_ == Phase::kAwaiting) cancelRead();
    });
    // Whatever ends the loop, no read may outlive this object.
    std::exception_ptr fault;
    try {
      co_await serve();
    } catch (...) {
      fault = std::current_exception();
    }
    // A fault may leave a request's watch due; a posted start must not open a read now.
    dropWatch();
    cancelRead();
    co_await joinAll();
    ctl_.OnShutdown({});
    if (fault) std::rethrow_exception(fault);
  }

  // Sink.
  asio::awaitable<std::error_code> Send(std::string_view data) override;
  std::error_code Usable() const override {
    if (send_err_) return send_err_;
    if (Clock::now() >= write_deadline_.At) return asio::error::timed_out;
    return {};
  }
  bool ShuttingDown() const override { return ctl_.ShuttingDown(); }
  bool BodyLeft() const override { return req_.Reader && !req_.Reader->AtEnd(); }
  asio::awaitable<bool> BodyForcesClose(bool handler_done) override {
    Body* body = req_.Reader;
    if (!body || body->AtEnd()) co_return false;
    // A body the client only sends after "100 Continue" is not waited for.
    if (req_.ExpectContinue || body->Broken() || !handler_done) co_return true;
    co_return !co_await body->Discard(kMaxDiscard, &write_deadline_);
  }

  // Unconsumed input: the rest of the current request, then the next ones.
  std::string& In() { return in_; }
  // Waits for more input, until dl when given. Keeps at most one read pending on the stream.
  asio::awaitable<std::error_code> Fill(const Deadline* dl);
  // The connection's input has ended or failed.
  bool ReadFailed() const { return !read_pending_ && read_err_; }
  // The request body has been read to its end.
  void BodyEnded() {
    if (phase_ == Phase::kServing) startWatch();
  }

 private:
  asio::awaitable<void> serve();
  asio::awaitable<bool> serveOne(RequestHead& head);
  // "OPTIONS *", answered by the server itself.
  asio::awaitable<bool> answerAsteriskOptions(RequestHead& head, Body& body, Response& w);
  void startRead();
  void readDone(std::error_code ec, std::size_t n);
  // Until the next event: the pending read completes, the time until passes, a posted watch
  // start runs, or the caller is cancelled. Callers check why.
  asio::awaitable<void> waitEvent(Clock::time_point until = Clock::time_point::max()) {
    return alarm_.Wait(until);
  }
  // Resumes the waiting coroutine, if any, in this call: no trip through the event loop on
  // the way from a completed read to the request's parser. Must be the caller's last step,
  // since the coroutine may run on to the end of the connection.
  void wake() { alarm_.WakeHere(); }
  void cancelRead() {
    if (read_pending_) read_cancel_.emit(asio::cancellation_type::terminal);
  }
  asio::awaitable<void> joinRead() {
    while (read_pending_) co_await waitEvent();
  }
  // Nothing of this object may be left to a handler: no read, no posted call.
  asio::awaitable<void> joinAll() {
    while (read_pending_ || watch_ != WatchStart::kNone) co_await waitEvent();
  }
  // The watch starts once the handler has had its first turn: setting it up is then off the
  // way from the client's request to the destination.
  void postWatch() {
    const bool posted = watch_ != WatchStart::kNone;
    watch_ = WatchStart::kPosted;
    if (posted) return;
    asio::post(ex_, [this] {
      const bool start = watch_ == WatchStart::kPosted;
      watch_ = WatchStart::kNone;
      if (start) startWatch();
      wake();
    });
  }
  void dropWatch() {
    if (watch_ == WatchStart::kPosted) watch_ = WatchStart::kDropped;
  }
  void startWatch() {
    if (read_err_) {
      cancelRequest();
      return;
    }
    startRead();
  }
  // Fires the request's signal, once: a second emit could reach a handler left behind by an
  // operation that has completed since.
  void cancelRequest() {
    if (!req_.Cancel || req_.Cancelled) return;
    req_.Cancelled = true;
    req_.Cancel->emit(asio::cancellation_type::terminal);
  }
  void fail(std::error_code ec) {
    if (!send_err_) send_err_ = ec;
    cancelRequest();
  }
  void setState(http::ConnState s) {
    if (state_ == s) return;
    state_ = s;
    ctl_.SetState(s);
  }
  asio::awaitable<void> closeGracefully();

  TlsStream& s_;
  http::ConnControl& ctl_;
  http::Handler& h_;
  const Limits& lim_;
  asio::any_io_executor ex_;
  http::ConnState state_ = http::ConnState::kNew;

  std::string in_;
  // Not zero-filled: memory is touched only as bytes arrive, so idle connections stay small.
  std::unique_ptr<char[]> rbuf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  bool read_pending_ = false;
  std::error_code read_err_;
  asio::cancellation_signal read_cancel_;
  // Where the connection's one coroutine waits: for its read, its time limits and posted
  // calls.
  Alarm alarm_;

  // What the connection does. The shutdown ends it at once only while it awaits a further
  // request; the end of a request body starts the watch read only while the handler runs.
  enum class Phase {
    kOpening,    // for the first bytes of the connection's first request
    kAwaiting,   // for the first bytes of a further request
    kHead,       // reading the rest of a request head
    kServing,    // the handler runs
    kFinishing,  // the answer is completed; then the next head, or the close
  };
  Phase phase_ = Phase::kHead;

  // The read that notices a client leaving while its request is served starts from a posted
  // call. kDropped: the request ended before that call ran, which then does nothing.
  enum class WatchStart { kNone, kPosted, kDropped };
  WatchStart watch_ = WatchStart::kNone;

  // The request being served, kept here rather than in the frame of serveOne: a coroutine
  // frame over 1 KiB is not recycled. Emptied after each request.
  http::Request request_;

  // The request being served.
  struct Current {
    Body* Reader = nullptr;
    bool ExpectContinue = false;
    asio::cancellation_signal* Cancel = nullptr;  // the request's signal
    bool Cancelled = false;                       // fired; only once
  };
  Current req_;

  Deadline write_deadline_;
  std::error_code send_err_;
  bool sending_ = false;          // a write is on its way; others wait in send_wake_
  asio::steady_timer send_wake_;  // several may wait: the handler and the body's "100 Continue"
};

asio::awaitable<ReadResult> Body::read(asio::mutable_buffer buf, const Deadline* dl) {
  if (at_end_) co_return ReadResult{asio::error::eof, 0};
  if (err_) co_return ReadResult{err_, 0};
  if (!c_) co_return ReadResult{std::make_error_code(std::errc::bad_file_descriptor), 0};
  if (buf.size() == 0) co_return ReadResult{};
  if (expect_) {
    expect_ = false;
    co_await w_.SendContinue();
    if (!c_) co_return ReadResult{std::make_error_code(std::errc::bad_file_descriptor), 0};
  }
  for (;;) {
    std::string& in = c_->In();
    if (!in.empty()) {
      std::size_t used = 0, produced = 0;
      char* out = static_cast<char*>(buf.data());
      if (chunked_) {
        http::ChunkedDecoder::Step st = dec_.Decode(in, out, buf.size());
        used = st.Consumed;
        produced = st.Produced;
        if (st.Err) err_ = std::make_error_code(std::errc::bad_message);
      } else {
        used = produced =
            std::min<std::size_t>({static_cast<std::size_t>(left_), in.size(), buf.size()});
        std::memcpy(out, in.data(), produced);
        left_ -= static_cast<int64_t>(produced);
      }
      in.erase(0, used);
      if ((chunked_ && dec_.Done()) || (!chunked_ && left_ == 0)) ended();
      if (produced > 0) co_return ReadResult{std::error_code(), produced};
      if (err_) co_return ReadResult{err_, 0};
      if (at_end_) co_return ReadResult{asio::error::eof, 0};
      if (!in.empty()) continue;
    }
    std::error_code ec = co_await c_->Fill(dl);
    // A reader the handler left behind may wake after the connection has moved on.
    if (!c_) co_return ReadResult{std::make_error_code(std::errc::bad_file_descriptor), 0};
    // A cancelled wait loses no bytes: the body stays readable, for the discard too.
    if (ec == asio::error::operation_aborted && !c_->ReadFailed()) co_return ReadResult{ec, 0};
    if (ec) {
      // The connection ending inside a body cuts it short; that is no end of body.
      err_ = ec == asio::error::eof ? std::make_error_code(std::errc::connection_aborted) : ec;
      co_return ReadResult{err_, 0};
    }
  }
}

void Body::ended() {
  if (at_end_) return;
  at_end_ = true;
  if (c_) c_->BodyEnded();
}

asio::awaitable<bool> Body::Discard(std::size_t limit, const Deadline* dl) {
  expect_ = false;
  std::vector<char> tmp(8192);
  std::size_t total = 0;
  while (!at_end_) {
    std::size_t want = std::min(tmp.size(), limit - total + 1);
    auto [ec, n] = co_await read(asio::buffer(tmp.data(), want), dl);
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
    total += n;
    if (total > limit) co_return false;
  }
  co_return true;
}

void H1Conn::startRead() {
  if (read_pending_ || read_err_) return;
  read_pending_ = true;
  // A plain completion handler, not a coroutine: one read per request, and no frame or spawn
  // for it. The connection outlives it: Run joins every read before returning.
  s_.async_read_some(
      asio::buffer(rbuf_.get(), kReadChunk),
      asio::bind_cancellation_slot(read_cancel_.slot(),
                                   [this](std::error_code ec, std::size_t n) { readDone(ec, n); }));
}

void H1Conn::readDone(std::error_code ec, std::size_t n) {
  if (n > 0) {
    in_.append(rbuf_.get(), n);
    if (state_ == http::ConnState::kIdle) setState(http::ConnState::kActive);
  }
  read_pending_ = false;
  if (ec) {
    read_err_ = ec;
    // The client went away while its request is being served.
    cancelRequest();
  }
  wake();
}

asio::awaitable<std::error_code> H1Conn::Fill(const Deadline* dl) {
  std::size_t before = in_.size();
  if (!read_pending_) {
    if (read_err_) co_return read_err_;
    startRead();
  }
  while (read_pending_) {
    if (dl && Clock::now() >= dl->At) co_return asio::error::timed_out;
    const Clock::time_point until = dl != nullptr ? dl->At : Clock::time_point::max();
    co_await waitEvent(until);
    // A cancelled reader leaves the read pending; the next Fill continues it.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (read_pending_ && cs.cancelled() != asio::cancellation_type::none) {
      co_return asio::error::operation_aborted;
    }
  }
  if (in_.size() > before) co_return std::error_code();
  co_return read_err_ ? read_err_ : std::error_code();
}

asio::awaitable<std::error_code> H1Conn::Send(std::string_view data) {
  while (sending_ && !send_err_) {
    send_wake_.expires_at(Clock::time_point::max());
    co_await send_wake_.async_wait(use_result);
  }
  if (send_err_) co_return send_err_;
  if (Clock::now() >= write_deadline_.At) {
    fail(asio::error::timed_out);
    co_return send_err_;
  }
  // An answer nearly always fits the socket's send buffer: written at once, it needs no wait
  // and so no deadline timer. Whatever is left goes the bounded way.
  std::error_code ec;
  data.remove_prefix(s_.TryWrite(asio::buffer(data), ec));
  if (ec && ec != asio::error::would_block) {
    fail(ec);
    co_return send_err_;
  }
  if (data.empty()) co_return std::error_code();
  sending_ = true;
  auto r = co_await (asio::async_write(s_, asio::buffer(data), use_result) ||
                     WhenPassed(write_deadline_));
  sending_ = false;
  send_wake_.cancel();
  if (r.index() == 1) {
    fail(asio::error::timed_out);
  } else if (auto [ec, n] = std::get<0>(r); ec) {
    fail(ec);
  }
  co_return send_err_;
}

asio::awaitable<void> H1Conn::closeGracefully() {
  cancelRead();
  co_await joinRead();
  const Clock::time_point until = Clock::now() + kCloseWait;
  // close_notify, then wait for the peer's: it ends its sending side without a reset.
  std::optional<std::error_code> r = co_await RunUntil(
      alarm_, until, [this](auto handler) { s_.async_shutdown(std::move(handler)); });
  if (!r) co_return;
  // Drop what the peer still sends, so closing does not reset what it has yet to read.
  std::vector<char> tmp(8192);
  while (Clock::now() < until) {
    std::optional<std::error_code> rr = co_await RunUntil(alarm_, until, [&](auto handler) {
      s_.next_layer().async_read_some(asio::buffer(tmp), std::move(handler));
    });
    if (!rr || *rr) break;
  }
}

asio::awaitable<void> H1Conn::serve() {
  bool first = true;
  for (;;) {
    RequestParser parser(lim_.MaxHeaderBytes);
    Deadline head_deadline;
    // The header limit runs from the start for the first request, and from its fourth byte
    // for later ones; until then the idle limit applies.
    bool header_clock = first;
    head_deadline.After(first ? lim_.Header : lim_.Idle);
    const Phase waiting = first ? Phase::kOpening : Phase::kAwaiting;
    first = false;
    while (!parser.Finished()) {
      if (!in_.empty()) {
        setState(http::ConnState::kActive);
        in_.erase(0, parser.Feed(in_));
        if (!header_clock && parser.Received() >= 4) {
          header_clock = true;
          head_deadline.After(lim_.Header);
        }
        if (parser.Finished()) break;
      }
      phase_ = parser.Received() == 0 ? waiting : Phase::kHead;
      if (phase_ == Phase::kAwaiting && ctl_.ShuttingDown()) co_return;
      std::error_code ec = co_await Fill(&head_deadline);
      phase_ = Phase::kHead;
      if (ec == asio::error::timed_out) {
        co_await closeGracefully();
        co_return;
      }
      if (ec) co_return;
    }

    write_deadline_.After(lim_.Write);
    if (ParseError err = parser.Err(); err != ParseError::kNone) {
      co_await Send(OwnAnswer(err));
      if (!send_err_) co_await closeGracefully();
      co_return;
    }
    bool keep = co_await serveOne(parser.Head());
    write_deadline_.Clear();
    if (send_err_) co_return;
    if (!keep || ctl_.ShuttingDown()) {
      co_await closeGracefully();
      co_return;
    }
    if (in_.empty()) setState(http::ConnState::kIdle);
  }
}

// Logs the exception being handled as a handler's fault. Apart from serveOne, whose coroutine
// frame would otherwise keep room for the texts.
void logPanic(const std::string& remote) {
  std::string fault;
  try {
    throw;
  } catch (const std::exception& e) {
    fault = std::string(e.what()) + "\n" + util::StackTrace();
  } catch (...) {
    fault = "unknown exception\n" + util::StackTrace();
  }
  util::Log("http: panic serving " + remote + ": " + fault);
}

asio::awaitable<bool> H1Conn::answerAsteriskOptions(RequestHead& head, Body& body, Response& w) {
  // Plain statements: g++ 12 miscompiles this await inside a condition of && and ||.
  bool close = false;
  if (!body.AtEnd()) {
    close = head.ExpectContinue;
    if (!close) close = !co_await body.Discard(kMaxOptionsBody, &write_deadline_);
  }
  if (close) w.CloseAfter();
  w.header().Set("Content-Length", "0");
  w.WriteHeader(200);
  co_return co_await w.Finish();
}

asio::awaitable<bool> H1Conn::serveOne(RequestHead& head) {
  Response w(*this, AnswerContext{.Method = head.Method,
                                  .ProtoMajor = head.ProtoMajor,
                                  .ProtoMinor = head.ProtoMinor,
                                  .Close = head.Close,
                                  .KeepAlive10 = head.KeepAlive10});
  auto body = std::make_shared<Body>(*this, head, w);
  req_ = Current{.Reader = body.get(), .ExpectContinue = head.ExpectContinue};
  struct Forget {
    H1Conn& c;
    std::shared_ptr<Body> b;
    ~Forget() {
      b->Detach();
      c.req_ = Current{};
      c.request_ = http::Request();
    }
  } forget{*this, body};

  if (head.IsAsteriskOptions()) {
    phase_ = Phase::kFinishing;
    co_return co_await answerAsteriskOptions(head, *body, w);
  }

  http::Request& req = request_;
  req.Method = head.Method;
  req.Target = std::move(head.Target);
  req.Host = head.Host;
  req.Headers = std::move(head.Headers);
  req.ContentLength = head.ContentLength;
  req.Body = body;
  req.RemoteAddr = ctl_.RemoteAddr();
  req.ProtoMajor = head.ProtoMajor;
  req.ProtoMinor = head.ProtoMinor;
  asio::cancellation_signal cancel;
  req.Cancel = cancel.slot();
  req_.Cancel = &cancel;
  phase_ = Phase::kServing;
  if (body->AtEnd()) postWatch();

  bool panicked = false;
  try {
    co_await h_.ServeHTTP(w, req);
  } catch (...) {
    panicked = true;
    logPanic(ctl_.RemoteAddr());
  }
  phase_ = Phase::kFinishing;
  dropWatch();
  cancelRequest();
  req_.Cancel = nullptr;
  body->Close();
  if (panicked) {
    // Closed at once: nothing more goes to this client.
    send_err_ = asio::error::operation_aborted;
    co_return false;
  }
  co_return co_await w.Finish();
}

}  // namespace

asio::awaitable<void> ServeConn(TlsStream& stream, http::ConnControl& ctl, http::Handler& h,
                                const Limits& limits) {
  H1Conn c(stream, ctl, h, limits, co_await asio::this_coro::executor);
  co_await c.Run();
}

}  // namespace kelp::http1
