#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "asio.hpp"
#include "platform/http/response.h"

namespace kelp::http1 {

// What a response writer needs from its connection. All calls on the connection's strand.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of data within the write limit. After a failure every later call fails.
  virtual asio::awaitable<std::error_code> Send(std::string_view data) = 0;
  // An error once writes can no longer succeed (an earlier failure, the write limit passed).
  virtual std::error_code Usable() const = 0;
  // True once the graceful shutdown has begun.
  virtual bool ShuttingDown() const = 0;
  // Asked right before the answer's header goes out: whether what is left of the request body
  // forces a close. Once the handler is done the rest may be read and discarded.
  virtual asio::awaitable<bool> BodyForcesClose(bool handler_done) = 0;
  // BodyForcesClose's answer when it is known without a wait (no request body is left unread,
  // or it cannot be discarded); empty when only BodyForcesClose can tell. The usual answer then
  // needs no coroutine for the question.
  virtual std::optional<bool> BodyForcesCloseNow(bool /*handler_done*/) const {
    return std::nullopt;
  }
};

// The request facts that shape an answer's framing.
struct AnswerContext {
  std::string Method;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  bool Close = false;        // the request asked to close
  bool KeepAlive10 = false;  // HTTP/1.0 asking to keep the connection
};

// Bytes of the answer body held before the framing is chosen.
inline constexpr std::size_t kAnswerBuffer = 2048;
// Bytes gathered before they go to the connection.
inline constexpr std::size_t kWriteBuffer = 4096;

// Frames one HTTP/1.x answer: holds up to 2048 body bytes before choosing between a computed
// "Content-Length", chunked (HTTP/1.1) and close-delimited (HTTP/1.0) framing, and gathers
// output in a 4096-byte buffer. Nothing goes out before a buffer fills or Finish.
class Response final : public http::ResponseWriter {
 public:
  Response(Sink& sink, AnswerContext ctx) : sink_(sink), ctx_(std::move(ctx)) {}

  http::Header& header() override {
    if (taken_) restoreHandlerFields();
    return header_;
  }
  // Fixes status and fields; 1xx codes other than 101 go out ahead as interim answers and
  // leave the answer open. Throws std::invalid_argument for a code outside 100..999.
  void WriteHeader(int status) override;
  asio::awaitable<std::error_code> Write(asio::const_buffer data) override;
  // A cut answer gets no computed length and no last chunk, and the connection closes after
  // what is held has gone out.
  void Abort() override { cut_ = true; }

  // Ends the answer once the handler has returned: header if still pending, buffered bytes,
  // last chunk (none when cut), flush. True when the connection may carry another request.
  asio::awaitable<bool> Finish();
  // Sends the interim "100 Continue" unless the answer's header went out already.
  asio::awaitable<std::error_code> SendContinue();
  // Makes the connection close after this answer.
  void CloseAfter() { close_ = true; }
  bool Committed() const { return committed_; }
  int Status() const { return status_; }
  int64_t BodyBytes() const { return written_; }  // body bytes the handler wrote

 private:
  // Fixes the framing and writes the head into out_. Whether the rest of the request body
  // forces a close is asked before, so commit itself waits for nothing.
  void commit(bool final, std::string_view first, std::string_view more, bool body_forces_close);
  asio::awaitable<std::error_code> emit(std::string_view a, std::string_view b);
  // Frames a and b into out_; true when out_ is then due to be flushed.
  bool append(std::string_view a, std::string_view b);
  asio::awaitable<std::error_code> flush();
  bool bodyAllowed() const;
  bool isHead() const { return ctx_.Method == "HEAD"; }
  bool atLeast11() const {
    return ctx_.ProtoMajor > 1 || (ctx_.ProtoMajor == 1 && ctx_.ProtoMinor >= 1);
  }
  void statusLine(int status);
  // Removes a field from the answer's fields, keeping it for restoreHandlerFields.
  void drop(std::string_view name);
  // The handler's fields again, as they were at WriteHeader, for a handler that asks later.
  void restoreHandlerFields();

  Sink& sink_;
  AnswerContext ctx_;
  http::Header header_;  // the handler's
  // The answer's fields. WriteHeader takes them over from header_ rather than copying them;
  // what it and the framing remove goes to dropped_, so the handler's fields can be rebuilt.
  http::Header fixed_;
  std::vector<http::Header::Field> dropped_;
  bool taken_ = false;  // header_ has been moved into fixed_ and not rebuilt
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool cut_ = false;  // the body failed: the answer must not end like a whole one
  int64_t declared_ = -1;  // "Content-Length" of the answer, -1 when none
  int64_t written_ = 0;    // body bytes the handler wrote
  std::string body_;       // held body bytes, at most kAnswerBuffer
  std::string out_;        // framed output not yet sent
  std::error_code failed_;
};

}  // namespace kelp::http1
