#include "platform/httpclient/answer_body.h"

#include <algorithm>
#include <cstring>

#include "platform/httpclient/client.h"

namespace kelp::httpclient {

namespace {

using ReadResult = std::pair<std::error_code, std::size_t>;
constexpr std::size_t kPiece = 32 * 1024;

class BodyErrorCat final : public std::error_category {
 public:
  const char* name() const noexcept override { return "httpclient.body"; }
  std::string message(int ev) const override {
    switch (static_cast<BodyError>(ev)) {
      case BodyError::kTimeout:
        return "context deadline exceeded "
               "(Client.Timeout or context cancellation while reading body)";
      case BodyError::kCanceled:
        return "context canceled (Client.Timeout or context cancellation while reading body)";
      case BodyError::kUnexpectedEOF:
        return "unexpected EOF";
      case BodyError::kChunked:
        return "malformed chunked encoding";
      case BodyError::kGzip:
        return "corrupt or truncated gzip data";
      case BodyError::kClosed:
        return "read on closed response body";
    }
    return "body error";
  }
};

}  // namespace

// Error categories compare by address, so one static instance must serve all codes.
const std::error_category& BodyErrorCategory() {
  static const BodyErrorCat cat;
  return cat;
}

// Lets a BodyError be assigned straight to a std::error_code, as err_ is below.
std::error_code make_error_code(BodyError e) { return {static_cast<int>(e), BodyErrorCategory()}; }

ConnBody::ConnBody(std::unique_ptr<UpstreamConn> conn, std::shared_ptr<Pool> pool,
                   BodyFraming framing, int64_t length, bool reusable, BodyAlarm alarm,
                   Clock::time_point deadline, asio::cancellation_slot cancel)
    : conn_(std::move(conn)),
      pool_(std::move(pool)),
      framing_(framing),
      remaining_(length > 0 ? static_cast<uint64_t>(length) : 0),
      reusable_(reusable && framing != BodyFraming::kUntilClose),
      alarm_(std::move(alarm)),
      deadline_(deadline),
      cancel_(cancel) {
  if (framing_ == BodyFraming::kLength && remaining_ == 0) finish();
}

asio::awaitable<std::error_code> ConnBody::readSome(asio::mutable_buffer b, std::size_t& n) {
  // Bytes already waiting in the socket need no wait, so no deadline timer and no watch for
  // cancellation: a body streamed from a fast destination is mostly read this way.
  return Step(
      alarm_.Get(), deadline_, [this, b, &n] { return io::TryRecv(conn_->Sock, b, n); },
      [this, b](auto done) { conn_->Sock.async_read_some(b, std::move(done)); }, cancel_, &n);
}

std::error_code ConnBody::fail(std::error_code ec) {
  if (ec == asio::error::operation_aborted) {
    err_ = BodyError::kCanceled;
  } else if (ec == asio::error::timed_out && Clock::now() >= deadline_) {
    err_ = BodyError::kTimeout;
  } else if (ec == asio::error::eof) {
    err_ = BodyError::kUnexpectedEOF;
  } else {
    err_ = ec;
  }
  conn_.reset();
  return err_;
}

void ConnBody::finish() {
  done_ = true;
  if (!conn_) return;
  // Bytes left past the body would be taken for the start of the next answer. With 120 bytes in
  // Buf and off_ at 100, the connection is closed, not pooled.
  if (reusable_ && off_ == conn_->Buf.size()) {
    conn_->Buf.clear();
    pool_->Put(std::move(conn_));
  }
  conn_.reset();
}

// Needs a live conn_. With 10 bytes in Buf and off_ at 4, a cap of 3 moves off_ to 7; a further
// cap of 8 copies the last 3 and resets both.
std::size_t ConnBody::takePending(char* dst, std::size_t cap) {
  std::string& buf = conn_->Buf;
  std::size_t n = std::min(cap, buf.size() - off_);
  std::memcpy(dst, buf.data() + off_, n);
  off_ += n;
  if (off_ == buf.size()) {
    buf.clear();
    off_ = 0;
  }
  return n;
}

asio::awaitable<ReadResult> ConnBody::Read(asio::mutable_buffer out) {
  if (closed_) co_return ReadResult{BodyError::kClosed, 0};
  if (done_) co_return ReadResult{asio::error::eof, 0};
  if (err_) co_return ReadResult{err_, 0};
  if (out.size() == 0) co_return ReadResult{{}, 0};
  char* dst = static_cast<char*>(out.data());
  const std::size_t cap = out.size();

  if (framing_ == BodyFraming::kLength) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(cap, remaining_));
    std::size_t n = takePending(dst, want);
    if (n == 0) {
      std::error_code ec = co_await readSome(asio::buffer(dst, want), n);
      if (ec) co_return ReadResult{fail(ec), 0};
    }
    remaining_ -= n;
    if (remaining_ == 0) finish();
    co_return ReadResult{{}, n};
  }

  if (framing_ == BodyFraming::kUntilClose) {
    std::size_t n = takePending(dst, cap);
    if (n > 0) co_return ReadResult{{}, n};
    std::error_code ec = co_await readSome(asio::buffer(dst, cap), n);
    if (ec == asio::error::eof) {
      finish();
      co_return ReadResult{asio::error::eof, 0};
    }
    if (ec) co_return ReadResult{fail(ec), 0};
    co_return ReadResult{{}, n};
  }

  for (;;) {  // chunked
    std::string& buf = conn_->Buf;
    if (off_ < buf.size()) {
      auto st = chunks_.Decode(std::string_view(buf).substr(off_), dst, cap);
      off_ += st.Consumed;
      if (st.Err) {
        err_ = BodyError::kChunked;
        conn_.reset();
        co_return ReadResult{err_, 0};
      }
      if (st.Done) {
        finish();
        co_return st.Produced > 0 ? ReadResult{{}, st.Produced} : ReadResult{asio::error::eof, 0};
      }
      if (st.Produced > 0) co_return ReadResult{{}, st.Produced};
    }
    buf.erase(0, off_);
    off_ = 0;
    char* area = conn_->ReadArea(kPiece);
    std::size_t n = 0;
    std::error_code ec = co_await readSome(asio::buffer(area, kPiece), n);
    buf.append(area, n);
    if (ec) co_return ReadResult{fail(ec), 0};
  }
}

void ConnBody::Close() {
  closed_ = true;
  // Unread body bytes make the connection unfit for the pool. After finish() conn_ is already
  // null, so a pooled connection is untouched.
  conn_.reset();
}

GzipBody::GzipBody(std::shared_ptr<http::BodyReader> inner)
    : inner_(std::move(inner)), in_(kPiece) {}

asio::awaitable<ReadResult> GzipBody::Read(asio::mutable_buffer out) {
  if (closed_) co_return ReadResult{BodyError::kClosed, 0};
  if (err_) co_return ReadResult{err_, 0};
  if (out.size() == 0) co_return ReadResult{{}, 0};
  char* dst = static_cast<char*>(out.data());
  for (;;) {
    auto st =
        z_.Inflate(std::string_view(in_.data() + in_off_, in_len_ - in_off_), dst, out.size());
    in_off_ += st.Consumed;
    if (st.Err) {
      err_ = BodyError::kGzip;
      inner_->Close();
      co_return ReadResult{err_, 0};
    }
    if (st.Produced > 0) co_return ReadResult{{}, st.Produced};
    if (in_off_ < in_len_) {
      // Input may be consumed without output, as with a gzip header, so this is still progress.
      if (st.Consumed > 0) continue;
      err_ = BodyError::kGzip;  // no progress on input: never spin
      inner_->Close();
      co_return ReadResult{err_, 0};
    }
    if (inner_eof_) {
      // The end is reported only once the inner body has ended too, which lets ConnBody release
      // its connection. Ending inside a member means truncated data.
      if (z_.AtMemberEnd()) co_return ReadResult{asio::error::eof, 0};
      err_ = BodyError::kGzip;
      co_return ReadResult{err_, 0};
    }
    auto [ec, n] = co_await inner_->Read(asio::buffer(in_));
    // The buffer was fully consumed before this refill, so overwriting it loses nothing.
    in_off_ = 0;
    in_len_ = n;
    if (ec == asio::error::eof) {
      // Bytes that arrive along with eof are still inflated on the next turn before the end is
      // judged.
      inner_eof_ = true;
    } else if (ec) {
      err_ = ec;
      co_return ReadResult{err_, 0};
    }
  }
}

void GzipBody::Close() {
  closed_ = true;
  inner_->Close();
}

}  // namespace kelp::httpclient
