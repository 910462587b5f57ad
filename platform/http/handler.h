#pragma once

#include "asio.hpp"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kelp::http {

// What a server calls for every request it does not answer itself. Called on the connection's
// strand, concurrently for different connections and HTTP/2 streams. An exception that
// escapes it is the server's fault line for that connection or stream, never the process's.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace kelp::http
