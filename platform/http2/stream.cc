#include "platform/http2/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/http2/answer_fields.h"
#include "platform/http2/connection.h"

namespace kelp::http2 {

namespace {

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

void Stream::FireCancel() {
  if (cancel_fired_) return;
  cancel_fired_ = true;
  Cancel.emit(asio::cancellation_type::terminal);
}

void Stream::End(std::error_code why) {
  State = Answer::kEnded;
  if (!Fail) Fail = why;
  if (TakesData()) {
    In = Upload::kCut;
    InErr = why;
  }
  wake();
  if (Running) FireCancel();
}

bool Stream::Append(const uint8_t* data, std::size_t len) {
  Received += static_cast<int64_t>(len);
  if (Declared >= 0 && Received > Declared) {
    In = Upload::kCut;
    InErr = std::make_error_code(std::errc::protocol_error);
    return false;
  }
  if (in_off_ > 0 && in_off_ == in_.size()) {
    in_.clear();
    in_off_ = 0;
  }
  in_.append(reinterpret_cast<const char*>(data), len);
  wake();
  return true;
}

bool Stream::EndUpload() {
  if (In == Upload::kEnded || In == Upload::kCut) return true;
  wake();
  // A body the handler dropped is still held to its declared length.
  const bool dropped = In == Upload::kDropped;
  if (Declared >= 0 && Received != Declared) {
    if (!dropped) In = Upload::kCut;
    InErr = std::make_error_code(std::errc::protocol_error);
    return false;
  }
  if (!dropped) In = Upload::kEnded;
  return true;
}

std::size_t Stream::DropPending() {
  std::size_t left = inPending();
  in_.clear();
  in_off_ = 0;
  return left;
}

void Stream::WriteHeader(H2Conn& c, int status) {
  http::CheckStatus(status);
  if (Status != 0 || Fail) return;
  if (status < 200) {
    // Interim answers go out at once; the final one is still to come. 101 has no
    // meaning here.
    if (status == 101 || c.Done()) return;
    auto fields = EncodeFields(status, Header);
    std::vector<nghttp2_nv> nv = ToNV(fields);
    nghttp2_submit_headers(c.Session(), NGHTTP2_FLAG_NONE, Id, nullptr, nv.data(), nv.size(),
                           nullptr);
    c.Wake();
    return;
  }
  Status = status;
  SentHeader = Header;
}

asio::awaitable<std::error_code> Stream::Write(H2Conn& c, asio::const_buffer data) {
  if (Status == 0) WriteHeader(c, 200);
  if (Fail) co_return Fail;
  if (State == Answer::kCutting) co_return std::make_error_code(std::errc::operation_canceled);
  if (NoBody()) co_return std::error_code();
  auto p = static_cast<const char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    if (Fail) co_return Fail;
    if (State != Answer::kBuffering && outPending() >= kStreamBuffer) {
      co_await alarm_.Wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cancelled(cs)) co_return asio::error::operation_aborted;
      continue;
    }
    if (out_off_ > 0 && out_off_ * 2 >= out_.size()) {
      out_.erase(0, out_off_);
      out_off_ = 0;
    }
    std::size_t n = std::min(left, kStreamBuffer - std::min(kStreamBuffer, outPending()));
    out_.append(p, n);
    p += n;
    left -= n;
    Written += static_cast<int64_t>(n);
    if (State == Answer::kBuffering) {
      if (outPending() > kSmallBody) commit(c, false);
    } else if (!c.Done()) {
      nghttp2_session_resume_data(c.Session(), Id);
      c.Wake();
    }
  }
  co_return Fail;
}

void Stream::FinishAnswer(H2Conn& c) {
  if (Fail || c.Done() || State == Answer::kCutting) return;
  if (Status == 0) WriteHeader(c, 200);
  if (State == Answer::kBuffering) {
    commit(c, true);
  } else {
    State = Answer::kFinishing;
    nghttp2_session_resume_data(c.Session(), Id);
  }
  c.Wake();
}

void Stream::CutAnswer(H2Conn& c) {
  if (Fail || c.Done() || State == Answer::kCutting || State == Answer::kEnded) return;
  if (Status == 0) WriteHeader(c, 200);
  // Without a body there is nothing to let out first.
  if (NoBody()) {
    c.Reset(*this, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (State == Answer::kBuffering) commit(c, false);
  if (State != Answer::kStreaming) return;  // the submission failed and reset the stream
  State = Answer::kCutting;
  nghttp2_session_resume_data(c.Session(), Id);
  c.Wake();
}

// Submits the answer's HEADERS; the body follows through ReadBody. final: the handler is done,
// so the whole body is buffered.
void Stream::commit(H2Conn& c, bool final) {
  if (c.Done() || State != Answer::kBuffering) return;
  State = final ? Answer::kFinishing : Answer::kStreaming;
  std::string_view body(out_.data() + out_off_, outPending());
  auto fields = EncodeFields(Status, SentHeader);
  CompleteFields(fields, Status, Head, body, final);
  std::vector<nghttp2_nv> nv = ToNV(fields);
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = &Stream::ReadBody;
  const bool no_body = NoBody();
  bool with_body = !no_body && !(final && body.empty());
  if (no_body) {
    out_.clear();
    out_off_ = 0;
  }
  int rv = nghttp2_submit_response(c.Session(), Id, nv.data(), nv.size(),
                                   with_body ? &provider : nullptr);
  if (rv != 0) {
    c.Reset(*this, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  c.Wake();
}

ssize_t Stream::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length,
                         uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, s->outPending());
  if (n > 0) {
    std::memcpy(buf, s->out_.data() + s->out_off_, n);
    s->out_off_ += n;
    if (s->out_off_ == s->out_.size()) {
      s->out_.clear();
      s->out_off_ = 0;
    }
    s->wake();
  }
  if (s->outPending() == 0 && s->State == Answer::kFinishing) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0 && s->State == Answer::kCutting) {
    // nghttp2 resets the stream with INTERNAL_ERROR, after the DATA already sent.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> Stream::Read(H2Conn& c,
                                                                      asio::mutable_buffer buf) {
  using R = std::pair<std::error_code, std::size_t>;
  while (true) {
    if (In == Upload::kDropped) co_return R{asio::error::bad_descriptor, 0};
    if (std::size_t avail = inPending(); avail > 0) {
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), in_.data() + in_off_, n);
      in_off_ += n;
      if (in_off_ == in_.size()) {
        in_.clear();
        in_off_ = 0;
      }
      c.Consume(*this, n);
      co_return R{std::error_code(), n};
    }
    if (In == Upload::kCut) co_return R{InErr, 0};
    if (In == Upload::kEnded) co_return R{asio::error::eof, 0};
    if (In == Upload::kExpecting) {
      In = Upload::kOpen;
      if (State == Answer::kBuffering && Status == 0 && !c.Done()) {
        // The client waits for this before it sends the body.
        const http2::Fields cont = {{":status", "100"}};
        std::vector<nghttp2_nv> nv = ToNV(cont);
        nghttp2_submit_headers(c.Session(), NGHTTP2_FLAG_NONE, Id, nullptr, nv.data(), nv.size(),
                               nullptr);
        c.Wake();
      }
    }
    co_await alarm_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return R{asio::error::operation_aborted, 0};
  }
}

void Stream::CloseBody(H2Conn& c) {
  if (In == Upload::kDropped) return;
  In = Upload::kDropped;
  c.Consume(*this, DropPending());
  wake();
}

}  // namespace kelp::http2
