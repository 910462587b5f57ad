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

}  // namespace kelp::httpclient::wire
