#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "asio.hpp"
#include "platform/http/request.h"
#include "platform/http/status.h"
#include "platform/http2/fields.h"
#include "platform/util/async.h"

namespace kelp::http2 {

class H2Conn;

// Which header block of a stream arrives, and whether it is malformed (the stream is reset with
// PROTOCOL_ERROR when the block is complete).
enum class Block {
  kRequest,
  kBadRequest,
  kTrailers,  // the request block is complete; later HEADERS are trailers
  kBadTrailers,
};

// Where a stream's request body is. From kExpecting or kOpen it moves to one of the others,
// which it keeps, except that the handler may still drop an ended or cut body.
enum class Upload {
  kExpecting,  // the client waits for "100 Continue" before it sends the body
  kOpen,
  kEnded,    // END_STREAM from the client
  kCut,      // cut short, for InErr
  kDropped,  // the handler gave the body up; later DATA is consumed at once
};

// Where a stream's answer is. It moves forward only; any state may go straight to kEnded
// (the stream was reset, or the connection ended).
enum class Answer {
  kBuffering,  // the handler writes; nothing submitted yet, so a small answer gets its length
  kStreaming,  // HEADERS submitted; the body follows as the handler writes it
  kFinishing,  // the handler is done; what is buffered goes out, then END_STREAM
  kCutting,    // the handler marked the answer cut: what is buffered goes out, then
               // RST_STREAM INTERNAL_ERROR, so no client takes it as whole
  kEnded,      // complete on the wire, or the stream was reset
};

// One request stream, shared by the connection (nghttp2 callbacks) and the stream's ServeHTTP
// coroutine, whose writes and body reads it serves. Lives on the connection's strand; the
// connection is passed to each call that submits to the session.
class Stream {
 public:
  Stream(const asio::any_io_executor& ex, int32_t id) : Id(id), alarm_(ex) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The handler's side.
  void WriteHeader(H2Conn& c, int status);
  asio::awaitable<std::error_code> Write(H2Conn& c, asio::const_buffer data);
  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(H2Conn& c,
                                                                asio::mutable_buffer buf);
  void CloseBody(H2Conn& c);
  // The handler has returned: what is buffered goes out, then END_STREAM.
  void FinishAnswer(H2Conn& c);
  // The handler's answer was cut short: what is buffered goes out (a body held whole without a
  // computed length), then RST_STREAM INTERNAL_ERROR; later writes fail.
  void CutAnswer(H2Conn& c);

  // The connection's side.
  // The request body is still arriving for the handler.
  bool TakesData() const { return In == Upload::kExpecting || In == Upload::kOpen; }
  // Data of the request body as it arrives; false when it passes the declared length, which
  // cuts the body.
  bool Append(const uint8_t* data, std::size_t len);
  // END_STREAM from the client: the body has ended. False when it disagrees with the declared
  // length, which cuts the body.
  bool EndUpload();
  // The stream ends before its answer is complete, or is closed: the handler's reads and
  // writes fail with why, its waits wake and its request is cancelled.
  void End(std::error_code why);
  // Emits the request's cancellation once: a handler left in the slot by an operation that
  // has completed since must not be called a second time.
  void FireCancel();
  // Bytes of the request body not yet read by the handler (nor consumed for flow control);
  // dropped, for the caller to consume.
  std::size_t DropPending();
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*);

  const int32_t Id;
  RequestFields Fields;  // the header block while it arrives
  Block Blocks = Block::kRequest;
  http::Request Req;
  asio::cancellation_signal Cancel;
  bool Running = false;  // the ServeHTTP coroutine has not finished
  bool Closed = false;   // nghttp2 closed the stream (or the connection ended)
  std::error_code Fail;  // once set, reads and writes of the handler fail

  Upload In = Upload::kOpen;
  std::error_code InErr;  // why the body was cut short
  int64_t Declared = -1;  // content-length, -1 when absent
  int64_t Received = 0;

  // Answer.
  http::Header Header;      // what the handler fills
  http::Header SentHeader;  // snapshot taken by WriteHeader
  int Status = 0;           // 0 until WriteHeader
  bool Head = false;        // HEAD request: no body goes out
  Answer State = Answer::kBuffering;
  // When the answer must be complete, from the hand-over on; the connection's lifecycle
  // resets the stream then.
  std::chrono::steady_clock::time_point WriteBy = std::chrono::steady_clock::time_point::max();

  // Where the handler's body reads and writes wait, and its request's steps.
  kelp::Alarm& Alarm() { return alarm_; }

  // Only while an observer is set: the request's record, handed over once the stream is done,
  // and the texts it shows.
  std::unique_ptr<http::RequestRecord> Record;
  std::string RecordMethod;
  std::string RecordTarget;
  bool ClientLeft = false;  // the client reset the stream or left before the answer was whole

  // Neither buffered nor sent: a HEAD request, or a status without a body.
  bool NoBody() const { return Status != 0 && (Head || !http::BodyAllowedForStatus(Status)); }

 private:
  void commit(H2Conn& c, bool final);
  std::size_t inPending() const { return in_.size() - in_off_; }
  std::size_t outPending() const { return out_.size() - out_off_; }
  void wake() { alarm_.Wake(); }

  kelp::Alarm alarm_;
  bool cancel_fired_ = false;
  std::string in_;  // request body received, from in_off_ on
  std::size_t in_off_ = 0;
  std::string out_;  // answer body buffered, from out_off_ on
  std::size_t out_off_ = 0;
};

}  // namespace kelp::http2
