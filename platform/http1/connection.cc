#include "platform/http1/connection.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "platform/tls/drain.h"
#include "platform/util/log.h"
#include "platform/util/stacktrace.h"

namespace kelp::http1 {

namespace {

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

}  // namespace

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
    if (phase_ == Phase::kServing || phase_ == Phase::kFinishing) client_left_ = true;
    // The client went away while its request is being served.
    cancelRequest();
  }
  wake();
}

asio::awaitable<std::error_code> H1Conn::Fill(Clock::time_point until) {
  std::size_t before = in_.size();
  if (!read_pending_) {
    if (read_err_) co_return read_err_;
    startRead();
  }
  while (read_pending_) {
    if (Clock::now() >= until) co_return asio::error::timed_out;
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
  while (sending_ && !send_err_) co_await alarm_.Wait();
  if (send_err_) co_return send_err_;
  sending_ = true;
  const std::size_t size = data.size();
  // An answer nearly always fits the socket's send buffer: written at once, it needs no wait
  // and so no timer. Whatever is left goes the bounded way.
  std::error_code ec = co_await Step(
      alarm_, write_by_,
      [&] {
        std::error_code tec;
        data.remove_prefix(s_.TryWrite(asio::buffer(data), tec));
        if (tec) return tec;
        return data.empty() ? std::error_code() : std::error_code(asio::error::would_block);
      },
      [&](auto done) { asio::async_write(s_, asio::buffer(data), std::move(done)); });
  sending_ = false;
  sent_ += ec ? size - data.size() : size;
  if (ec) fail(ec);
  // A writer queued behind this one goes next.
  alarm_.Wake();
  co_return send_err_;
}

asio::awaitable<void> H1Conn::closeGracefully() {
  cancelRead();
  co_await joinRead();
  // close_notify, then wait for the peer's: it ends its sending side without a reset.
  co_await tls::EndAndDrain(alarm_, s_.next_layer(), Clock::now() + tls::kDrainWait, NoAttempt,
                            [this](auto done) { s_.async_shutdown(std::move(done)); });
}

asio::awaitable<void> H1Conn::serve() {
  bool first = true;
  for (;;) {
    RequestParser parser(lim_.MaxHeaderBytes);
    // The header limit runs from the start for the first request, and from its fourth byte
    // for later ones; until then the idle limit applies.
    bool header_clock = first;
    Clock::time_point head_by = Clock::now() + (first ? lim_.Header : lim_.Idle);
    const Phase waiting = first ? Phase::kOpening : Phase::kAwaiting;
    first = false;
    while (!parser.Finished()) {
      if (!in_.empty()) {
        setState(http::ConnState::kActive);
        in_.erase(0, parser.Feed(in_));
        if (!header_clock && parser.Received() >= 4) {
          header_clock = true;
          head_by = Clock::now() + lim_.Header;
        }
        if (parser.Finished()) break;
      }
      phase_ = parser.Received() == 0 ? waiting : Phase::kHead;
      if (phase_ == Phase::kAwaiting && ctl_.ShuttingDown()) co_return;
      std::error_code ec = co_await Fill(head_by);
      phase_ = Phase::kHead;
      if (ec == asio::error::timed_out) {
        co_await closeGracefully();
        co_return;
      }
      if (ec) co_return;
    }

    const Clock::time_point head_end = Clock::now();
    write_by_ = head_end + lim_.Write;
    if (observer_) head_end_ = head_end;
    if (ParseError err = parser.Err(); err != ParseError::kNone) {
      const std::string answer = OwnAnswer(err);
      if (http::RequestRecord* rec = beginRecord(parser.Head())) {
        // The target of a head too large to read whole is not known.
        if (err == ParseError::kHeaderTooLarge) rec->Target.reset();
      }
      co_await Send(answer);
      if (observer_) {
        endRecord(std::atoi(answer.c_str() + 9), answer.size() - answer.find("\r\n\r\n") - 4);
      }
      if (!send_err_) co_await closeGracefully();
      co_return;
    }
    bool keep = co_await serveOne(parser.Head());
    write_by_ = Clock::time_point::max();
    if (send_err_) co_return;
    if (!keep || ctl_.ShuttingDown()) {
      co_await closeGracefully();
      co_return;
    }
    if (in_.empty()) setState(http::ConnState::kIdle);
  }
}

http::RequestRecord* H1Conn::beginRecord(const RequestHead& head) {
  sent_ = 0;
  client_left_ = false;
  if (!observer_) return nullptr;
  if (!record_) {
    record_ = std::make_unique<http::RequestRecord>();
    record_->Conn = ctl_.Number();
    record_->Client = ctl_.RemoteAddr();  // kept by the server for the connection's life
    record_->Tls = ctl_.TlsVersion();
  }
  http::RequestRecord& r = *record_;
  // The answer's version: a head of another major version is answered in HTTP/1.1.
  r.ProtoMajor = 1;
  r.ProtoMinor = head.ProtoMajor == 1 ? head.ProtoMinor : 1;
  r.User.reset();
  r.Dest.reset();
  r.Upstream.reset();
  r.Reused.reset();
  // The head lives until the record is handed on, at the end of its request.
  const auto view = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
  };
  r.Method = view(head.Method);
  r.Target = view(head.RawTarget);
  r.Status = 0;
  r.Result = http::Outcome::kServerAnswer;
  r.BytesIn = 0;
  r.BytesOut = 0;
  r.HeadEnd = head_end_;
  return &r;
}

void H1Conn::endRecord(int status, uint64_t bytes_out) {
  http::RequestRecord& r = *record_;
  const bool gone = send_err_ || client_left_;
  if (gone) r.Result = http::Outcome::kClientGone;
  // Nothing reached the client: no answer head went out, and none of the body the handler
  // wrote.
  const bool none = sent_ == 0 && gone;
  r.Status = none ? 0 : status;
  r.BytesOut = none ? 0 : bytes_out;
  r.AnswerEnd = Clock::now();
  r.Time = std::chrono::system_clock::now();
  observer_->RequestDone(r);
}

asio::awaitable<bool> H1Conn::answerAsteriskOptions(RequestHead& head, Body& body, Response& w) {
  // Plain statements: g++ 12 miscompiles this await inside a condition of && and ||.
  bool close = false;
  if (!body.AtEnd()) {
    close = head.ExpectContinue;
    if (!close) close = !co_await body.Discard(kMaxOptionsBody, write_by_);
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

  http::RequestRecord* const rec = beginRecord(head);
  if (head.IsAsteriskOptions()) {
    phase_ = Phase::kFinishing;
    const bool keep = co_await answerAsteriskOptions(head, *body, w);
    if (rec) {
      rec->BytesIn = body->BytesRead();
      endRecord(w.Status(), 0);
    }
    co_return keep;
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
  req.Steps = &alarm_;
  req.Record = rec;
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
    if (rec) endRecord(0, 0);
    co_return false;
  }
  const bool keep = co_await w.Finish();
  if (rec) {
    rec->BytesIn = body->BytesRead();
    endRecord(w.Status(), static_cast<uint64_t>(w.BodyBytes()));
  }
  co_return keep;
}

}  // namespace kelp::http1
