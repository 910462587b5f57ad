#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "asio.hpp"
#include "platform/http/request.h"
#include "platform/http2/fields.h"

namespace kelp::http2 {

// Where a stream's answer is. It moves forward only; any state may go straight to kEnded
// (the stream was reset, or the connection ended).
enum class Answer {
  kBuffering,  // the handler writes; nothing submitted yet, so a small answer gets its length
  kStreaming,  // HEADERS submitted; the body follows as the handler writes it
  kFinishing,  // the handler is done; what is buffered goes out, then END_STREAM
  kEnded,      // complete on the wire, or the stream was reset
};

// State of one request stream, shared by the connection (nghttp2 callbacks) and the stream's
// ServeHTTP coroutine. Lives on the connection's strand.
struct Stream {
  Stream(const asio::any_io_executor& ex, int32_t id) : Id(id), BodyWake(ex), OutWake(ex) {}

  int32_t Id;
  RequestFields Fields;      // the header block while it arrives
  bool HeadersDone = false;  // request block complete; later HEADERS are trailers
  bool Malformed = false;    // reset with PROTOCOL_ERROR when the block is complete
  http::Request Req;
  asio::cancellation_signal Cancel;
  bool CancelFired = false;
  bool Running = false;  // the ServeHTTP coroutine has not finished
  bool Closed = false;   // nghttp2 closed the stream (or the connection ended)
  std::error_code Fail;  // once set, reads and writes of the handler fail

  // Request body: bytes received, not yet read by the handler (nor consumed for flow control).
  std::string In;
  std::size_t InOff = 0;
  bool InEnd = false;     // END_STREAM from the client
  bool InClosed = false;  // the handler gave the body up; later DATA is consumed at once
  std::error_code InErr;  // the body was cut short
  int64_t Declared = -1;  // content-length, -1 when absent
  int64_t Received = 0;
  bool NeedsContinue = false;
  asio::steady_timer BodyWake;

  // Answer.
  http::Header Header;      // what the handler fills
  http::Header SentHeader;  // snapshot taken by WriteHeader
  int Status = 0;           // 0 until WriteHeader
  bool Head = false;        // HEAD request: no body goes out
  bool NoBody = false;      // neither buffered nor sent
  Answer State = Answer::kBuffering;
  std::string Out;
  std::size_t OutOff = 0;
  asio::steady_timer OutWake;  // Write waits here while the buffer is full
  // When the answer must be complete, from the hand-over on; the connection's lifecycle
  // resets the stream then.
  std::chrono::steady_clock::time_point WriteBy = std::chrono::steady_clock::time_point::max();

  std::size_t InPending() const { return In.size() - InOff; }
  std::size_t OutPending() const { return Out.size() - OutOff; }
};

}  // namespace kelp::http2
