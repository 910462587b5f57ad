#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/util/error.h"

// The HTTP/1.1 wire form of the upstream client, without I/O.
namespace kelp::httpclient::wire {

// Product token sent as "User-Agent" when the request names none.
inline constexpr std::string_view kDefaultUserAgent = "kelp-proxy/1";
// Most bytes of a status line and header fields together.
inline constexpr std::size_t kMaxResponseHead = 10485760;

// How the request body is framed on the wire.
enum class Framing { kNone, kLength, kChunked };

// Everything that decides the request head besides the header map.
struct RequestHead {
  std::string_view Method;
  std::string_view RequestURI;  // origin form
  std::string_view Host;
  Framing Body = Framing::kNone;
  int64_t Length = 0;    // for kLength
  bool AddGzip = false;  // append "Accept-Encoding: gzip"
};

// Writes the request line and header block, ending with the empty line. Fields of headers
// except Host, User-Agent, Content-Length, Transfer-Encoding and Trailer follow in name order;
// line breaks in values become spaces and surrounding blanks are trimmed. Fails on a method
// or field name that is not a token.
Result<std::string> WriteRequestHead(const RequestHead& head, const http::Header& headers);

// Trims spaces and tabs, after turning CR and LF into spaces.
std::string CleanValue(std::string_view value);

// True when s is a non-empty token (RFC 9110 tchar).
bool IsToken(std::string_view s);

// Finds the end of a header block in buf: the offset just past its empty line, or 0 while it
// is incomplete. scan_from carries progress between calls as buf grows (start at 0).
std::size_t FindHeadEnd(std::string_view buf, std::size_t& scan_from);

// Length of a header block without its final empty line, as counted against
// kMaxResponseHead.
std::size_t HeadLengthWithoutEnd(std::string_view head);

struct ResponseHead {
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  int Status = 0;
  http::Header Headers;
};

// Parses a complete status line and header block (as delimited by FindHeadEnd).
Result<ResponseHead> ParseResponseHead(std::string_view head);

// Reads the chunked transfer coding: chunk sizes, extensions and trailers are consumed and
// dropped, the data bytes are handed out. Holds no buffer of its own.
class ChunkDecoder {
 public:
  struct Step {
    std::size_t Consumed = 0;
    std::size_t Produced = 0;
    bool Done = false;  // the last chunk and the trailer section are complete
    Error Err;
  };
  // Takes bytes from in and copies data bytes to out[0, cap). Stops when in is used up, out
  // is full, the body is complete, or the coding is broken.
  Step Decode(std::string_view in, char* out, std::size_t cap);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kSize,
    kSizeBlank,
    kExt,
    kSizeLF,
    kData,
    kDataCR,
    kDataLF,
    kTrailerStart,
    kTrailerLine,
    kEndLF,
    kDone,
    kFailed
  };
  State state_ = State::kSize;
  uint64_t size_ = 0;
  int digits_ = 0;
};

}  // namespace kelp::httpclient::wire
