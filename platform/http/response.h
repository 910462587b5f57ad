#pragma once

#include <string_view>
#include <system_error>

#include "asio.hpp"
#include "platform/http/header.h"

namespace kelp::http {

// The server's writer for the answer to one request. Used by one coroutine.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields of the answer; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  // Fixes status and fields; only the first call counts. A status outside 100..999 is a fault
  // of the handler on any call, even after the client has gone: it throws std::invalid_argument,
  // which the connection treats as any exception escaping ServeHTTP (the panic line; HTTP/1 closes
  // the connection, HTTP/2 resets the stream). Both protocols check it through CheckStatus.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (WriteHeader(200) first when not yet called). Fails once the client is
  // gone or the write time limit has passed; later writes fail too.
  virtual asio::awaitable<std::error_code> Write(asio::const_buffer data) = 0;
  // Marks the answer cut short: its body failed after the header was fixed (the destination
  // stopped or sent a broken body, a limit passed). The server ends it so that no client takes
  // it as whole: HTTP/1.x sends what it holds and closes without a last chunk (and without a
  // length computed from a body it held whole), HTTP/2 sends what it holds and resets the
  // stream with INTERNAL_ERROR. Later writes fail.
  virtual void Abort() = 0;
};

// Throws std::invalid_argument for a status outside 100..999.
void CheckStatus(int status);

// The server's plain-text answer: the message and a line feed, as "text/plain; charset=utf-8"
// with "X-Content-Type-Options: nosniff". Fields set before (a challenge) stay; a length set
// before would misframe the body, so it goes.
asio::awaitable<void> WriteTextError(ResponseWriter& w, std::string_view message, int status);

}  // namespace kelp::http
