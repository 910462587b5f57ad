#pragma once

#include <chrono>

#include "asio.hpp"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/http/record.h"
#include "platform/tls/stream.h"

namespace kelp::http2 {

using tls::TlsStream;

// Limits of an HTTP/2 connection; tests shrink them.
struct Limits {
  std::chrono::steady_clock::duration Preface = std::chrono::seconds(10);
  std::chrono::steady_clock::duration Settings = std::chrono::seconds(2);
  std::chrono::steady_clock::duration StreamWrite = std::chrono::seconds(30);
  std::chrono::steady_clock::duration Idle = std::chrono::seconds(120);
  std::chrono::steady_clock::duration CloseDelay = std::chrono::seconds(1);
  // One write of the connection's frames to the socket: a client that takes none of them for
  // this long is gone, whichever streams they belong to.
  std::chrono::steady_clock::duration Write = std::chrono::seconds(30);
  // Told of every stream answered on the connection; null: no record is built.
  http::RequestObserver* Observer = nullptr;
};

// Serves a connection whose handshake chose "h2" until it ends. Runs on the connection's
// strand; returns when the connection is done (the caller closes the socket).
asio::awaitable<void> ServeConn(TlsStream& stream, http::ConnControl& ctl, http::Handler& h,
                                const Limits& limits = {});

}  // namespace kelp::http2
