#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "asio.hpp"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http1/body.h"
#include "platform/http1/conn.h"
#include "platform/http1/parser.h"
#include "platform/http1/response.h"
#include "platform/util/async.h"

namespace kelp::http1 {

inline constexpr std::size_t kReadChunk = 16384;
// Unread request body the server reads and drops to keep a connection.
inline constexpr std::size_t kMaxDiscard = 262144;
// Body of an "OPTIONS *" request that is read and dropped.
inline constexpr std::size_t kMaxOptionsBody = 4096;

// One HTTP/1.x connection: its requests one after another, their bodies and answers, and the
// close. Everything runs on the connection's strand.
class H1Conn final : public Sink {
 public:
  H1Conn(TlsStream& s, http::ConnControl& ctl, http::Handler& h, const Limits& lim,
         const asio::any_io_executor& ex)
      : s_(s), ctl_(ctl), h_(h), lim_(lim), ex_(ex), alarm_(ex) {}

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
    if (Clock::now() >= write_by_) return asio::error::timed_out;
    return {};
  }
  bool ShuttingDown() const override { return ctl_.ShuttingDown(); }
  std::optional<bool> BodyForcesCloseNow(bool handler_done) const override {
    Body* body = req_.Reader;
    if (!body || body->AtEnd()) return false;
    // A body the client only sends after "100 Continue" is not waited for.
    if (req_.ExpectContinue || body->Broken() || !handler_done) return true;
    return std::nullopt;
  }
  asio::awaitable<bool> BodyForcesClose(bool handler_done) override {
    if (std::optional<bool> now = BodyForcesCloseNow(handler_done)) co_return *now;
    co_return !co_await req_.Reader->Discard(kMaxDiscard, write_by_);
  }

  // Unconsumed input: the rest of the current request, then the next ones.
  std::string& In() { return in_; }
  // Waits for more input, until `until`. Keeps at most one read pending on the stream, which
  // is no step: it outlives a waiter that gives up, and the next Fill continues it.
  asio::awaitable<std::error_code> Fill(Clock::time_point until);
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
  // Where the connection's coroutines wait: for its read, its writes, its time limits and
  // posted calls.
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

  // When the answer being written must be out.
  Clock::time_point write_by_ = Clock::time_point::max();
  std::error_code send_err_;
  // A write is on its way; other writers (the handler and the body's "100 Continue") wait in
  // the alarm.
  bool sending_ = false;
};

}  // namespace kelp::http1
