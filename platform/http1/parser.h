#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/http/header.h"
#include "platform/util/url.h"

namespace kelp::http1 {

// Why a request head was refused; each maps to one answer of the server's own.
enum class ParseError {
  kNone = 0,
  kBadRequest,          // 400, no reason
  kMissingHost,         // 400 "missing required Host header"
  kMalformedHost,       // 400 "malformed Host header"
  kUnsupportedVersion,  // 505 "unsupported protocol version"
  kUnsupportedTE,       // 501, body "Unsupported transfer encoding"
  kExpectationFailed,   // 417: an "Expect" other than 100-continue
  kHeaderTooLarge,      // 431: no end of the header block within the size limit
};

const std::error_category& ParseCategory();
std::error_code make_error_code(ParseError e);

// The complete answer the server writes itself for e, ending in the body without a line end.
std::string OwnAnswer(ParseError e);

// A request line and its fields, checked and ready for the hand-over.
struct RequestHead {
  std::string Method;
  std::string RawTarget;
  util::URL Target;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  std::string Host;           // the "Host" value; never in Headers
  http::Header Headers;       // without "Host" and the consumed "Transfer-Encoding"
  int64_t ContentLength = 0;  // 0 none, n exact, -1 chunked
  bool Chunked = false;
  bool Close = false;           // the request asked to close after the answer
  bool KeepAlive10 = false;     // HTTP/1.0 with "Connection: keep-alive"
  bool ExpectContinue = false;  // HTTP/1.1 with a body and "Expect: 100-continue"

  bool AtLeast11() const { return ProtoMajor > 1 || (ProtoMajor == 1 && ProtoMinor >= 1); }
  bool IsAsteriskOptions() const { return Method == "OPTIONS" && RawTarget == "*"; }
};

// Reads one request head from bytes as they arrive; does no I/O. One parser per request.
class RequestParser {
 public:
  explicit RequestParser(std::size_t max_header_bytes = 1048576 + 4096) : max_(max_header_bytes) {}

  // Takes bytes up to and including the end of the header block and returns how many of data
  // it took; the rest belongs to the body or the next request. Takes nothing once finished.
  std::size_t Feed(std::string_view data);

  bool Finished() const { return finished_; }
  // After Finished(): None when the head is good.
  ParseError Err() const { return err_; }
  // Bytes taken so far for this request.
  std::size_t Received() const { return received_; }
  RequestHead& Head() { return head_; }

 private:
  ParseError parse();

  std::size_t max_;
  std::size_t received_ = 0;
  // Bytes of the head after any leading empty lines; nothing is kept per line, so a head
  // still arriving costs about its own size.
  std::string buf_;
  std::size_t line_start_ = 0;  // where the line being read starts in buf_; 0 before the first
  std::size_t lines_ = 0;       // lines of buf_ before the one being read
  bool finished_ = false;
  ParseError err_ = ParseError::kNone;
  RequestHead head_;
};

}  // namespace kelp::http1

template <>
struct std::is_error_code_enum<kelp::http1::ParseError> : std::true_type {};
