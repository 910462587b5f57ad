#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/chunked.h"
#include "platform/httpclient/io.h"
#include "platform/httpclient/pool.h"
#include "platform/httpclient/wire.h"
#include "platform/util/gzip.h"

namespace kelp::httpclient {

// The alarm an answer body's reads wait in: the exchange's own, handed on, or the one it
// borrowed from its request.
class BodyAlarm {
 public:
  explicit BodyAlarm(Alarm&& own) : own_(std::move(own)), alarm_(&*own_) {}
  explicit BodyAlarm(Alarm& borrowed) : alarm_(&borrowed) {}
  BodyAlarm(BodyAlarm&& o) noexcept : own_(std::move(o.own_)), alarm_(own_ ? &*own_ : o.alarm_) {}
  BodyAlarm& operator=(BodyAlarm&&) = delete;
  Alarm& Get() { return *alarm_; }

 private:
  std::optional<Alarm> own_;
  Alarm* alarm_;
};

// How an answer body is delimited on its connection.
enum class BodyFraming { kLength, kChunked, kUntilClose };

// An answer body read from its connection in pieces of at most the caller's buffer. Read to
// its end it hands a reusable connection back to the pool; closed or failed earlier, it closes
// the connection. Reads are steps in the exchange's alarm, bounded by its deadline and aborted
// by cancel (when connected) and by the reading coroutine's cancellation.
class ConnBody final : public http::BodyReader {
 public:
  ConnBody(std::unique_ptr<UpstreamConn> conn, std::shared_ptr<Pool> pool, BodyFraming framing,
           int64_t length, bool reusable, BodyAlarm alarm, Clock::time_point deadline,
           asio::cancellation_slot cancel);

  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(asio::mutable_buffer buf) override;
  void Close() override;

 private:
  // One read from the connection: at once when bytes are waiting, else a step; n counts the
  // bytes read.
  asio::awaitable<std::error_code> readSome(asio::mutable_buffer b, std::size_t& n);
  // Maps a failed step to the body's error and drops the connection.
  std::error_code fail(std::error_code ec);
  void finish();
  std::size_t takePending(char* dst, std::size_t cap);

  std::unique_ptr<UpstreamConn> conn_;
  std::shared_ptr<Pool> pool_;
  BodyFraming framing_;
  uint64_t remaining_;  // kLength
  bool reusable_;
  BodyAlarm alarm_;
  Clock::time_point deadline_;
  asio::cancellation_slot cancel_;
  http::ChunkedDecoder chunks_{http::kAnswerChunkLimits};
  std::size_t off_ = 0;  // consumed prefix of conn_->Buf
  bool done_ = false;
  bool closed_ = false;
  std::error_code err_;
};

// Decodes a gzip-coded body as it is read.
class GzipBody final : public http::BodyReader {
 public:
  explicit GzipBody(std::shared_ptr<http::BodyReader> inner);

  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(asio::mutable_buffer buf) override;
  void Close() override;

 private:
  std::shared_ptr<http::BodyReader> inner_;
  util::GzipInflater z_;
  std::vector<char> in_;
  std::size_t in_off_ = 0;
  std::size_t in_len_ = 0;
  bool inner_eof_ = false;
  bool closed_ = false;
  std::error_code err_;
};

}  // namespace kelp::httpclient
