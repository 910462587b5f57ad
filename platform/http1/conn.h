#pragma once

#include <chrono>
#include <cstddef>

#include "asio.hpp"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/http/record.h"
#include "platform/tls/stream.h"

namespace kelp::http1 {

using tls::TlsStream;

// Limits of an HTTP/1.x connection; tests shrink them.
struct Limits {
  std::chrono::steady_clock::duration Header = std::chrono::seconds(5);
  std::chrono::steady_clock::duration Write = std::chrono::seconds(30);
  std::chrono::steady_clock::duration Idle = std::chrono::seconds(120);
  std::size_t MaxHeaderBytes = 1048576 + 4096;
  // Told of every request answered on the connection; null: no record is built.
  http::RequestObserver* Observer = nullptr;
};

// Serves requests on a connection whose handshake chose HTTP/1.x, one after another, until
// the connection ends. Runs on the connection's strand; returns when the connection is done
// (the caller closes the socket).
asio::awaitable<void> ServeConn(TlsStream& stream, http::ConnControl& ctl, http::Handler& h,
                                const Limits& limits = {});

}  // namespace kelp::http1
