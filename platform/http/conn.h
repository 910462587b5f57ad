#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/record.h"

namespace kelp::http {

// Connection states as the graceful shutdown reads them.
enum class ConnState { kNew, kActive, kIdle, kClosed };

// The server's side of one accepted connection, handed to the protocol loop (HTTP/1.x or
// HTTP/2). All calls happen on the connection's strand.
class ConnControl {
 public:
  virtual ~ConnControl() = default;
  // Client address as "IP:port", IPv6 in square brackets.
  virtual const std::string& RemoteAddr() const = 0;
  // Records the connection's state and the time it entered it.
  virtual void SetState(ConnState s) = 0;
  // True once the graceful shutdown has begun.
  virtual bool ShuttingDown() const = 0;
  // Installs what the shutdown does to this connection when it begins (HTTP/2: GOAWAY). The
  // callback runs on the connection's strand; at most one is kept.
  virtual void OnShutdown(std::function<void()> fn) = 0;
  // Told of every answered request; null when none is, and then nothing is recorded.
  virtual RequestObserver* Observer() const { return nullptr; }
  // Number of the connection in this process, from 1; 0 while no observer is set.
  virtual uint64_t Number() const { return 0; }
  // "TLSv1.2" or "TLSv1.3" once the handshake is done; empty before.
  virtual std::string_view TlsVersion() const { return {}; }
};

}  // namespace kelp::http
