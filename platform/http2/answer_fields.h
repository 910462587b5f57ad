#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asio.hpp"
#include "platform/http/header.h"
#include "platform/http/response.h"

namespace kelp::http2 {

// Answer bytes held back until the handler returns, so a small answer carries its length.
inline constexpr std::size_t kSmallBody = 4096;
// Answer bytes a stream buffers before Write waits for the client to take them.
inline constexpr std::size_t kStreamBuffer = 64 * 1024;

// Header fields of an answer as they go on the wire (lower-case names).
using Fields = std::vector<std::pair<std::string, std::string>>;

// ":status" and the handler's fields, names in lower case; connection-specific fields and
// fields that cannot be sent (bad name or value) are left out.
Fields EncodeFields(int status, const http::Header& h);

// Adds what the server supplies: "date" when absent; "content-type" by sniffing body when
// absent, not encoded and the status allows a non-empty body; "content-length" when the
// whole body is known (done) and none was given.
void CompleteFields(Fields& f, int status, bool head, std::string_view body, bool done);

// nghttp2's view of f; valid while f is unchanged.
std::vector<nghttp2_nv> ToNV(const Fields& f);

// The 431 answer to a header list over the announced limit.
asio::awaitable<void> AnswerHeaderTooLarge(http::ResponseWriter& w);

}  // namespace kelp::http2
