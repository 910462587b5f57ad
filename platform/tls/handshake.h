#pragma once

#include <chrono>
#include <string>

#include "asio.hpp"
#include "platform/tls/stream.h"
#include "platform/util/error.h"

namespace kelp::tls {

// Outcome of a server handshake: the chosen application protocol ("h2", "http/1.1" or empty
// when the client sent no list), or the reason it failed.
struct HandshakeResult {
  Error Err;
  std::string Protocol;
};

// The reason logged for plain HTTP sent to the TLS port.
inline constexpr std::string_view kPlainHTTPReason =
    "client sent an HTTP request to an HTTPS server";

// Performs the server handshake on stream within limit (covering reads and writes). A client
// whose first bytes are one of the plain HTTP request starts gets the raw 400 text instead.
// Never throws; the caller closes the socket on failure. Runs on the connection's strand.
asio::awaitable<HandshakeResult> Handshake(TlsStream& stream,
                                           std::chrono::steady_clock::duration limit);

}  // namespace kelp::tls
