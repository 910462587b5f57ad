#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "asio.hpp"
#include "platform/util/error.h"

namespace kelp::metrics {

struct ListenerSettings {
  // A connection that has not sent a whole head this long after it connected, or after its
  // last answer, is closed; an answer's write has as long.
  std::chrono::milliseconds HeadTime{10000};
  std::size_t HeadBytes = 8192;
  // With this many open, a new connection takes the place of the oldest one still waiting
  // for its head (or, when none is, is closed at once): a flood of idle connections cannot
  // keep a scraper out.
  std::size_t MaxConns = 64;
};

// The plain-HTTP listener for metrics, health and readiness: GET or HEAD of /metrics (the
// text of render()), /healthz (200 while the process serves) and /readyz (200 while ready()
// is true, else 503). One request at a time per connection. It runs on a thread and an
// io_context of its own, so neither a slow scraper nor a flood of connections takes time
// from the proxy's io threads.
class Listener {
 public:
  Listener(std::function<std::string()> render, std::function<bool()> ready,
           ListenerSettings settings = {});
  ~Listener();  // Stop
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens "host:port" as the TLS listener's address is opened and starts answering. The error
  // reads like the TLS listener's, e.g. "listen tcp 127.0.0.1:9464: bind: address already in
  // use".
  Error Start(std::string_view address);
  // The bound port (0 before Start).
  unsigned short Port() const { return port_; }
  // Closes the listener and its connections and ends the thread.
  void Stop();

 private:
  struct Conn;
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor acceptor);
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  std::string answer(std::string_view method, std::string_view path, bool keep_alive) const;

  std::function<std::string()> render_;
  std::function<bool()> ready_;
  const ListenerSettings settings_;
  asio::io_context io_{1};
  std::thread thread_;
  unsigned short port_ = 0;
  std::list<std::shared_ptr<Conn>> conns_;  // io_ thread only, oldest first
};

}  // namespace kelp::metrics
