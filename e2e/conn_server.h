#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asio.hpp"
#include "asio/ssl.hpp"
#include "e2e/testcert.h"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/tls/context.h"
#include "platform/tls/keypair.h"
#include "platform/tls/stream.h"
#include "platform/util/async.h"

// One fixture for the connection tests of HTTP/1.x and HTTP/2: ServeConn behind a TLS acceptor
// on 127.0.0.1, with the connection control a server gives it, the handler the tests write.
namespace kelp::e2e {

// The server's TLS context for a test binary, from a fresh self-signed certificate made once
// (as the product makes its own); null when that failed.
inline const std::shared_ptr<asio::ssl::context>& ConnTestContext() {
  static std::shared_ptr<asio::ssl::context> ctx = [] {
    CertOptions opts("localhost");
    opts.Days = 2;
    const TestCert made = SelfSignedCert(opts);
    auto pair = tls::X509KeyPair(made.CertPEM, made.KeyPEM);
    if (!pair.Ok()) return std::shared_ptr<asio::ssl::context>();
    auto r = tls::NewServerContext(pair.Value());
    return r.Ok() ? r.Value() : std::shared_ptr<asio::ssl::context>();
  }();
  return ctx;
}

// The connection control of one served connection: records its states, and starts the
// graceful shutdown as the server does (the flag, then the installed action on the strand).
class FakeConnControl final : public http::ConnControl {
 public:
  FakeConnControl(std::string addr, asio::any_io_executor ex)
      : addr_(std::move(addr)), ex_(std::move(ex)) {}
  const std::string& RemoteAddr() const override { return addr_; }
  void SetState(http::ConnState s) override {
    std::lock_guard<std::mutex> lock(mu_);
    states_.push_back(s);
  }
  bool ShuttingDown() const override { return shutting_; }
  void OnShutdown(std::function<void()> fn) override { on_shutdown_ = std::move(fn); }

  // From any thread.
  void Shutdown() {
    shutting_ = true;
    asio::post(ex_, [this] {
      if (on_shutdown_) on_shutdown_();
    });
  }
  std::vector<http::ConnState> States() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }

 private:
  std::string addr_;
  asio::any_io_executor ex_;
  std::atomic<bool> shutting_{false};
  std::function<void()> on_shutdown_;  // strand only
  std::mutex mu_;
  std::vector<http::ConnState> states_;
};

// A handler made of a function; counts its calls.
class FnHandler final : public http::Handler {
 public:
  using Fn = std::function<asio::awaitable<void>(http::ResponseWriter&, http::Request&)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    ++Calls;
    co_await fn_(w, r);
  }
  std::atomic<int> Calls{0};

 private:
  Fn fn_;
};

// Serves every accepted connection with serve (http1::ServeConn or http2::ServeConn) and
// limits, each on a strand of its own, on the server's own io thread. remote_addr, when given,
// is what every connection reports as its client's address.
template <typename Limits>
class ConnServer {
 public:
  using ServeConnFn = asio::awaitable<void> (*)(tls::TlsStream&, http::ConnControl&, http::Handler&,
                                                const Limits&);
  ConnServer(ServeConnFn serve, http::Handler& h, Limits limits, std::string remote_addr = "")
      : serve_(serve), h_(h), limits_(limits), addr_(std::move(remote_addr)), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnServer() {
    io_.stop();
    thread_.join();
  }
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  int Port() const { return port_; }
  // Connections whose ServeConn has returned.
  int Finished() const { return finished_; }
  // Whether the first connection's ServeConn returned, without an exception, within limit.
  bool WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (first_done_future_.wait_for(limit) != std::future_status::ready) return false;
    return first_done_future_.get();
  }
  // Starts the graceful shutdown on every connection.
  void Shutdown() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : ctls_) c->Shutdown();
  }
  // The states the first connection went through.
  std::vector<http::ConnState> States() {
    std::lock_guard<std::mutex> lock(mu_);
    return ctls_.empty() ? std::vector<http::ConnState>() : ctls_.front()->States();
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(use_result);
      if (ec) co_return;
      const bool first = accepted_++ == 0;
      asio::co_spawn(asio::make_strand(io_), serveOne(std::move(sock)),
                     [this, first](std::exception_ptr e) {
                       ++finished_;
                       if (first) first_done_.set_value(e == nullptr);
                     });
    }
  }
  asio::awaitable<void> serveOne(asio::ip::tcp::socket sock) {
    auto ex = co_await asio::this_coro::executor;
    std::string addr = addr_;
    if (addr.empty()) {
      auto peer = sock.remote_endpoint();
      addr = peer.address().to_string() + ":" + std::to_string(peer.port());
    }
    auto ctl = std::make_shared<FakeConnControl>(std::move(addr), ex);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ctls_.push_back(ctl);
    }
    tls::TlsStream stream(std::move(sock), *ConnTestContext());
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_result);
    if (ec) throw std::system_error(ec);
    co_await serve_(stream, *ctl, h_, limits_);
  }

  ServeConnFn serve_;
  http::Handler& h_;
  Limits limits_;
  std::string addr_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeConnControl>> ctls_;
  int accepted_ = 0;
  std::atomic<int> finished_{0};
  std::promise<bool> first_done_;
  std::future<bool> first_done_future_ = first_done_.get_future();
};

}  // namespace kelp::e2e
