/*
 * Carries a request stream from its complete header block to the end of its answer. startStream
 * builds the request and spawns serveStream, which runs the handler with a writer and a body that
 * forward to H2Conn. Written bytes gather in Stream::Out until commit submits the headers, and
 * nghttp2 then pulls them through readBody; received bytes wait in Stream::In until Read takes
 * them. Both sides share the Stream without locks and wake each other by cancelling its timers, so
 * this code has to run on the connection's strand.
 */
#include "platform/http2/stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/lex.h"
#include "platform/http/status.h"
#include "platform/http2/answer_fields.h"
#include "platform/http2/conn.h"
#include "platform/http2/fields.h"
#include "platform/util/async.h"
#include "platform/util/log.h"
#include "platform/util/stacktrace.h"

// The stream side of a connection: the hand-over to ServeHTTP, the answer's writer and the
// request body's reader.

namespace kelp::http2 {

namespace {

// The ResponseWriter handed to ServeHTTP for one stream.
class StreamWriter final : public http::ResponseWriter {
 public:
  // Both references must outlive the writer; serveStream holds shared pointers to the connection
  // and the stream for as long as its writer exists.
  StreamWriter(H2Conn& c, Stream& s) : c_(c), s_(s) {}
  http::Header& header() override { return s_.Header; }
  void WriteHeader(int status) override { c_.WriteHeader(s_, status); }
  asio::awaitable<std::error_code> Write(asio::const_buffer data) override {
    return c_.Write(s_, data);
  }

 private:
  H2Conn& c_;
  Stream& s_;
};

// The request body of one stream; keeps the connection state alive while the handler holds it.
class StreamBody final : public http::BodyReader {
 public:
  StreamBody(std::weak_ptr<H2Conn> c, std::weak_ptr<Stream> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
    // The locked pointers stay in the coroutine frame, so connection and stream outlive the wait
    // inside H2Conn::Read.
    auto c = c_.lock();
    auto s = s_.lock();
    if (!c || !s)
      co_return std::pair<std::error_code, std::size_t>{asio::error::connection_aborted, 0};
    auto r = co_await c->Read(*s, buf);
    co_return r;
  }
  void Close() override {
    auto c = c_.lock();
    auto s = s_.lock();
    if (c && s) c->CloseBody(*s);
  }

 private:
  // Weak: the stream owns its request, and the request this body.
  std::weak_ptr<H2Conn> c_;
  std::weak_ptr<Stream> s_;
};

}  // namespace

void H2Conn::startStream(const std::shared_ptr<Stream>& s, bool end_stream) {
  // Read before Fields is emptied below. A block over the limit lacks fields, so it must not reach
  // BuildRequest.
  bool too_large = s->Fields.TooLarge();
  HandOver how;
  if (!too_large) {
    how = BuildRequest(s->Fields, end_stream, s->Req);
    if (how.What == HandOver::Kind::kReset) {
      resetStream(*s, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    // ContentLength is also 0 when the request ended with its headers, so only a Content-Length
    // header makes it a declared length.
    if (s->Req.Headers.Has("Content-Length") && s->Req.ContentLength >= 0) {
      s->Declared = s->Req.ContentLength;
    }
    s->NeedsContinue = how.NeedsContinue;
  }
  s->Head = s->Fields.Method.value_or("") == "HEAD";
  s->Fields = RequestFields();
  if (end_stream) s->InEnd = true;
  s->Req.RemoteAddr = addr_;
  s->Req.Cancel = s->Cancel.slot();
  s->Req.Body = end_stream ? http::NoBody() : std::make_shared<StreamBody>(weak_from_this(), s);
  s->WriteBy = Clock::now() + limits_.StreamWrite;
  // The lifecycle keeps the limits of all streams; it only needs a word when it waits for
  // something later.
  if (s->WriteBy < life_at_) poke();
  // Set before the spawn, so that it cannot overwrite the false that serveStream stores at its
  // end.
  s->Running = true;
  asio::co_spawn(ex_, serveStream(s, std::move(how), too_large), [](std::exception_ptr) {});
}

// The two error answers go through the same writer as a handler's answer, so finishAnswer
// completes them all alike.
asio::awaitable<void> H2Conn::serveStream(std::shared_ptr<Stream> s, HandOver how, bool too_large) {
  auto self = shared_from_this();
  StreamWriter w(*this, *s);
  std::string fault;
  bool panicked = false;
  try {
    if (too_large) {
      co_await AnswerHeaderTooLarge(w);
    } else if (how.What == HandOver::Kind::kAnswer400) {
      co_await http::WriteTextError(w, how.Message, 400);
    } else {
      co_await handler_.ServeHTTP(w, s->Req);
    }
  } catch (const std::exception& e) {
    panicked = true;
    fault = e.what();
  } catch (...) {
    panicked = true;
    fault = "unknown exception";
  }
  if (panicked) {
    util::Log("http2: panic serving " + addr_ + ": " + fault + "\n" + util::StackTrace());
    // Part of the answer may already be on the wire, so an exception resets the stream and is not
    // turned into an error answer.
    resetStream(*s, NGHTTP2_INTERNAL_ERROR);
  } else {
    finishAnswer(*s);
  }
  s->Running = false;
  fire(*s);
  // The handler may have left body bytes unread; closing drops them and returns them to flow
  // control.
  s->Req.Body->Close();
  maybeRemove(*s);
}

// The first final status wins. For example, 103 goes out at once with the fields set so far, 200
// then fixes the status, and a later 404 changes nothing.
void H2Conn::WriteHeader(Stream& s, int status) {
  http::CheckStatus(status);
  if (s.Status != 0 || s.Fail) return;
  if (status < 200) {
    // Interim answers go out at once; the final one is still to come. 101 has no
    // meaning here.
    if (status == 101 || done_) return;
    auto fields = EncodeFields(status, s.Header);
    std::vector<nghttp2_nv> nv = ToNV(fields);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.Id, nullptr, nv.data(), nv.size(),
                           nullptr);
    wake();
    return;
  }
  s.Status = status;
  // Changes the handler makes to its header map after this do not reach the answer, even while the
  // body is still being buffered.
  s.SentHeader = s.Header;
  s.NoBody = s.Head || !http::BodyAllowedForStatus(status);
}

// Completes when all of data is copied into Out, not when it has been sent, so the caller may
// reuse its memory afterwards.
asio::awaitable<std::error_code> H2Conn::Write(Stream& s, asio::const_buffer data) {
  if (s.Status == 0) WriteHeader(s, 200);
  if (s.Fail) co_return s.Fail;
  if (s.NoBody) co_return std::error_code();
  auto p = static_cast<const char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    if (s.Fail) co_return s.Fail;
    // Waits only once the headers are submitted: before that nothing drains Out, and the wait
    // would not end.
    if (s.State != Answer::kBuffering && s.OutPending() >= kStreamBuffer) {
      s.OutWake.expires_at(Clock::time_point::max());
      co_await s.OutWake.async_wait(use_result);
      // The timer is set never to expire, and readBody cancels it when it has taken bytes. A
      // cancelled handler ends the wait too, so the cancellation state tells the two apart.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cancelled(cs)) {
        co_return asio::error::operation_aborted;
      }
      continue;
    }
    // Drops the sent part once it is at least half of the string, so no more bytes are moved than
    // dropped: with 100 bytes and OutOff at 60, 40 move.
    if (s.OutOff > 0 && s.OutOff * 2 >= s.Out.size()) {
      s.Out.erase(0, s.OutOff);
      s.OutOff = 0;
    }
    // The inner min keeps the unsigned subtraction from wrapping when more than kStreamBuffer is
    // pending.
    std::size_t n = std::min(left, kStreamBuffer - std::min(kStreamBuffer, s.OutPending()));
    s.Out.append(p, n);
    p += n;
    left -= n;
    if (s.State == Answer::kBuffering) {
      if (s.OutPending() > kSmallBody) commit(s, false);
    } else if (!done_) {
      // readBody may have deferred for lack of data, and nghttp2 does not ask again until it is
      // told to resume.
      nghttp2_session_resume_data(session_, s.Id);
      wake();
    }
  }
  co_return s.Fail;
}

void H2Conn::finishAnswer(Stream& s) {
  if (s.Fail || done_) return;
  if (s.Status == 0) WriteHeader(s, 200);
  if (s.State == Answer::kBuffering) {
    commit(s, true);
  } else {
    // With Out already empty, the resume is what brings readBody back to report the end; without
    // it a deferred stream would stay open.
    s.State = Answer::kFinishing;
    nghttp2_session_resume_data(session_, s.Id);
  }
  wake();
}

// Submits the answer's HEADERS; the body follows through readBody. final: the handler is done,
// so the whole body is buffered.
void H2Conn::commit(Stream& s, bool final) {
  if (done_ || s.State != Answer::kBuffering) return;
  s.State = final ? Answer::kFinishing : Answer::kStreaming;
  std::string_view body(s.Out.data() + s.OutOff, s.OutPending());
  auto fields = EncodeFields(s.Status, s.SentHeader);
  CompleteFields(fields, s.Status, s.Head, body, final);
  std::vector<nghttp2_nv> nv = ToNV(fields);
  nghttp2_data_provider provider{};
  // nghttp2 keeps this raw pointer while the body goes out, so the Stream must stay alive until
  // then.
  provider.source.ptr = &s;
  provider.read_callback = &H2Conn::readBody;
  // Without a provider nghttp2 sets END_STREAM on the HEADERS frame, as HEAD, a 204 or an empty
  // finished body needs.
  bool with_body = !s.NoBody && !(final && body.empty());
  if (s.NoBody) {
    s.Out.clear();
    s.OutOff = 0;
  }
  int rv = nghttp2_submit_response(session_, s.Id, nv.data(), nv.size(),
                                   with_body ? &provider : nullptr);
  if (rv != 0) {
    resetStream(s, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  wake();
}

// Called by nghttp2 for up to length bytes. With 5 bytes pending and a length of 3, the first call
// returns 3 and moves OutOff to 3; the next returns 2, empties Out and, if the handler is done,
// sets the EOF flag.
ssize_t H2Conn::readBody(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length,
                         uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, s->OutPending());
  if (n > 0) {
    std::memcpy(buf, s->Out.data() + s->OutOff, n);
    s->OutOff += n;
    if (s->OutOff == s->Out.size()) {
      s->Out.clear();
      s->OutOff = 0;
    }
    s->OutWake.cancel();
  }
  if (s->OutPending() == 0 && s->State == Answer::kFinishing) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Buffered bytes are handed out before InErr or InEnd is looked at, so the handler gets what
// arrived ahead of an error or the end. The loop checks everything again after each wake.
asio::awaitable<std::pair<std::error_code, std::size_t>> H2Conn::Read(Stream& s,
                                                                      asio::mutable_buffer buf) {
  using R = std::pair<std::error_code, std::size_t>;
  while (true) {
    if (s.InClosed) co_return R{asio::error::bad_descriptor, 0};
    if (std::size_t avail = s.InPending(); avail > 0) {
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), s.In.data() + s.InOff, n);
      s.InOff += n;
      if (s.InOff == s.In.size()) {
        s.In.clear();
        s.InOff = 0;
      }
      consume(s, n);
      co_return R{std::error_code(), n};
    }
    if (s.InErr) co_return R{s.InErr, 0};
    if (s.InEnd) co_return R{asio::error::eof, 0};
    // Sent when the handler first finds no data to read, so a handler that answers without reading
    // never asks for the body.
    if (s.NeedsContinue && s.State == Answer::kBuffering && s.Status == 0 && !done_) {
      // The client waits for this before it sends the body.
      s.NeedsContinue = false;
      const Fields cont = {{":status", "100"}};
      std::vector<nghttp2_nv> nv = ToNV(cont);
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.Id, nullptr, nv.data(), nv.size(),
                             nullptr);
      wake();
    }
    s.BodyWake.expires_at(Clock::time_point::max());
    co_await s.BodyWake.async_wait(use_result);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) {
      co_return R{asio::error::operation_aborted, 0};
    }
  }
}

void H2Conn::CloseBody(Stream& s) {
  if (s.InClosed) return;
  s.InClosed = true;
  // Taken before In is cleared, as InPending would give 0 afterwards and the bytes would stay
  // unconsumed.
  std::size_t left = s.InPending();
  s.In.clear();
  s.InOff = 0;
  consume(s, left);
  // Wakes a Read that is still waiting; it then sees InClosed and returns bad_descriptor.
  s.BodyWake.cancel();
}

}  // namespace kelp::http2
