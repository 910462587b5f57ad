#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

#include "asio.hpp"
#include "platform/http/body.h"
#include "platform/http/chunked.h"
#include "platform/http1/parser.h"
#include "platform/http1/response.h"
#include "platform/util/async.h"

namespace kelp::http1 {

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
    ReadResult r = co_await read(buf, Clock::time_point::max());
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return r;
  }
  void Close() override { closed_ = true; }

  // Reads from the connection until the body ends, with an optional limit.
  asio::awaitable<ReadResult> read(asio::mutable_buffer buf, Clock::time_point until);
  // Reads and drops what is left, at most limit bytes; true when the body's end was reached.
  asio::awaitable<bool> Discard(std::size_t limit, Clock::time_point until);
  bool AtEnd() const { return at_end_; }
  bool Broken() const { return static_cast<bool>(err_); }
  int64_t Received() const { return received_; }  // body bytes read so far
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
  int64_t received_ = 0;
};

}  // namespace kelp::http1
