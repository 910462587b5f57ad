#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "asio.hpp"
#include "asio/ssl.hpp"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/http/record.h"
#include "platform/http1/conn.h"
#include "platform/http2/conn.h"
#include "platform/tls/handshake.h"
#include "platform/util/error.h"

namespace kelp::server {

using Clock = std::chrono::steady_clock;

// What runs on a connection once its handshake is done; returns when the connection is done.
using ProtocolLoop = std::function<asio::awaitable<void>(tls::TlsStream&, http::ConnControl&)>;

struct ServerSettings {
  Clock::duration Handshake = std::chrono::seconds(5);
  // The shutdown closes connections still new after this long.
  std::chrono::seconds StaleNew{5};
  http1::Limits HTTP1Limits;
  http2::Limits HTTP2Limits;
  // accept4(2) on the listening socket; tests simulate its failures. Empty: the system call.
  std::function<int(int, sockaddr*, socklen_t*, int)> Accept;
  // Empty: http1::ServeConn / http2::ServeConn with the handler. Tests put their own here.
  ProtocolLoop HTTP1;
  ProtocolLoop HTTP2;
  // io runs on one thread only. Its handlers never run at the same time, so a connection
  // needs no strand of its own, and each of its hops saves the strand's lock and queue.
  bool OneIoThread = false;
  // The listening socket is shared with a successor that will accept from it (systemd's
  // socket activation): the shutdown leaves the connections queued on it to that successor
  // instead of taking them itself.
  bool LeaveQueued = false;
  // Told of every request the server read a head for and answered. Null: no record is built
  // and the request path does nothing for one.
  http::RequestObserver* Observer = nullptr;
};

class ClientConn;

// The HTTPS server: accept loop, connection registry and graceful shutdown. Connections run on
// strands of io (or on io itself, see OneIoThread); the registry is guarded by one lock. Must
// outlive its connections.
class Server {
 public:
  Server(asio::io_context& io, http::Handler& handler, ServerSettings settings = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on listener until Shutdown closes it (empty Error) or accepting fails for good
  // ("accept tcp <addr>: accept4: ..."). Blocks the calling thread, which must not run io.
  Error Serve(asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context> ctx);

  // Graceful shutdown from a thread that does not run io: closes the listener, tells every
  // connection, then closes idle and stale new ones until none is left. False when limit
  // passed first; the remaining connections are left as they are.
  bool Shutdown(Clock::duration limit);

  bool ShuttingDown() const;
  // Connections in the registry (accepted and not yet ended).
  std::size_t Connections() const;

 private:
  friend class ClientConn;

  // Accept strand only; the listener is closed when they return.
  asio::awaitable<Error> acceptLoop();
  asio::awaitable<Error> acceptUntilClosed();
  // At shutdown, before the socket closes: the connections the kernel has already completed
  // carry requests on their way, which the close would reset. They are served like the rest.
  void acceptQueued();
  // Accepts one connection and starts serving it: 0, or the failed accept's errno.
  int acceptOne();
  void startConn(int fd, asio::ip::tcp protocol, std::string remote);
  asio::awaitable<void> serveConn(std::shared_ptr<ClientConn> c);
  void forget(const std::shared_ptr<ClientConn>& c);
  // One step of the shutdown, under the lock: closes the connections that may go now; true when
  // none is left. Sets next to when a new connection becomes closable, if that comes earlier.
  bool closeIdleConnsLocked(std::time_t now, Clock::time_point& next);
  // Wakes a shutdown waiting for connections to end or fall idle; caller holds the lock.
  void connsChangedLocked();

  asio::io_context& io_;
  http::Handler& handler_;
  ServerSettings settings_;
  asio::strand<asio::io_context::executor_type> accept_strand_;

  // Accept strand only.
  std::optional<asio::ip::tcp::acceptor> listener_;
  asio::steady_timer backoff_;
  bool closing_ = false;
  std::string listen_addr_;
  // Whether accepted sockets still need their options set, or got them from the listener.
  enum class ConnOptions { kSet, kCheck, kInherited } conn_options_ = ConnOptions::kSet;

  mutable std::mutex mu_;
  std::condition_variable listeners_done_;
  std::condition_variable conns_changed_;        // during the shutdown: a connection ended or idles
  bool conns_changed_flag_ = false;              // guarded by mu_
  // Written under mu_; read without it where a moment's lag does no harm (a connection asking
  // whether to close after its answer, several times per request).
  std::atomic<bool> shutting_down_{false};
  int listeners_ = 0;                            // guarded by mu_
  std::shared_ptr<asio::ssl::context> ctx_;      // set before the accept loop starts
  std::set<std::shared_ptr<ClientConn>> conns_;  // guarded by mu_
  std::atomic<uint64_t> conn_numbers_{0};        // connections numbered so far
};

}  // namespace kelp::server
