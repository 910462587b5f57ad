#include "platform/server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>

#include "platform/server/listen.h"
#include "platform/tls/keypair.h"
#include "platform/util/async.h"
#include "platform/util/counters.h"
#include "platform/util/duration.h"
#include "platform/util/log.h"

namespace kelp::server {

using namespace std::chrono_literals;

// One accepted connection and the server's record of it.
class ClientConn final : public http::ConnControl {
 public:
  ClientConn(Server& srv, asio::ip::tcp::socket sock, asio::ssl::context& ctx, std::string remote)
      : srv_(srv), Stream(std::move(sock), ctx), remote_(std::move(remote)) {}

  const std::string& RemoteAddr() const override { return remote_; }
  void SetState(http::ConnState s) override {
    std::lock_guard<std::mutex> lock(srv_.mu_);
    state_ = s;
    since_ = std::time(nullptr);
    if (s == http::ConnState::kIdle) srv_.connsChangedLocked();
  }
  bool ShuttingDown() const override { return srv_.ShuttingDown(); }
  void OnShutdown(std::function<void()> fn) override { on_shutdown_ = std::move(fn); }
  http::RequestObserver* Observer() const override { return srv_.settings_.Observer; }
  uint64_t Number() const override { return number_; }
  std::string_view TlsVersion() const override {
    SSL* ssl = const_cast<tls::TlsStream&>(Stream).native_handle();
    if (!ssl) return {};
    switch (SSL_version(ssl)) {
      case TLS1_3_VERSION: return "TLSv1.3";
      case TLS1_2_VERSION: return "TLSv1.2";
      default: return {};
    }
  }

  // Runs on the strand: the installed shutdown action, if any.
  void RunOnShutdown() {
    if (on_shutdown_) on_shutdown_();
  }
  void Close() {
    std::error_code ec;
    Stream.lowest_layer().close(ec);
  }
  // Whether the shutdown may close it now; caller holds the server lock.
  bool closableLocked(std::time_t now, std::chrono::seconds stale) const {
    if (state_ == http::ConnState::kIdle) return true;
    return state_ == http::ConnState::kNew && since_ < now - stale.count();
  }

  Server& srv_;
  tls::TlsStream Stream;
  // Guarded by the server lock.
  http::ConnState state_ = http::ConnState::kNew;
  std::time_t since_ = std::time(nullptr);
  bool close_posted_ = false;

 private:
  std::string remote_;
  std::function<void()> on_shutdown_;  // strand only
  uint64_t number_ = 0;

  friend class Server;
};

namespace {

bool temporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Failures of the one pending connection, not of the listener: try the next one.
bool retryAtOnce(int err) {
  switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string remoteText(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    return FormatEndpoint({asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port)});
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sin6.sin6_addr.s6_addr, bytes.size());
    asio::ip::address_v6 a(bytes, sin6.sin6_scope_id);
    // An IPv4 client of a dual-stack socket is shown as the IPv4 client it is.
    if (a.is_v4_mapped()) {
      return FormatEndpoint(
          {asio::ip::make_address_v4(asio::ip::v4_mapped, a), ntohs(sin6.sin6_port)});
    }
    return FormatEndpoint({a, ntohs(sin6.sin6_port)});
  }
  return "unknown";
}

// No delay, and keep-alive probes after 15 s of silence, every 15 s, 9 of them.
struct ConnOption {
  int Level, Name, Value;
};
constexpr ConnOption kConnOptions[] = {{IPPROTO_TCP, TCP_NODELAY, 1},
                                       {SOL_SOCKET, SO_KEEPALIVE, 1},
                                       {IPPROTO_TCP, TCP_KEEPIDLE, 15},
                                       {IPPROTO_TCP, TCP_KEEPINTVL, 15},
                                       {IPPROTO_TCP, TCP_KEEPCNT, 9}};

// True when the socket took all of them. Best effort: a Multipath TCP socket of an older
// kernel may refuse some.
bool setConnOptions(int fd) {
  bool all = true;
  for (const ConnOption& o : kConnOptions) {
    all = ::setsockopt(fd, o.Level, o.Name, &o.Value, sizeof o.Value) == 0 && all;
  }
  return all;
}

bool hasConnOptions(int fd) {
  for (const ConnOption& o : kConnOptions) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, o.Level, o.Name, &v, &len) != 0 || v != o.Value) return false;
  }
  return true;
}

}  // namespace

Server::Server(asio::io_context& io, http::Handler& handler, ServerSettings settings)
    : io_(io),
      handler_(handler),
      settings_(std::move(settings)),
      accept_strand_(asio::make_strand(io)),
      backoff_(accept_strand_) {
  if (!settings_.Accept) settings_.Accept = ::accept4;
  if (!settings_.HTTP1) {
    settings_.HTTP1 = [this](tls::TlsStream& s, http::ConnControl& c) {
      return http1::ServeConn(s, c, handler_, settings_.HTTP1Limits);
    };
  }
  if (!settings_.HTTP2) {
    settings_.HTTP2 = [this](tls::TlsStream& s, http::ConnControl& c) {
      return http2::ServeConn(s, c, handler_, settings_.HTTP2Limits);
    };
  }
}

bool Server::ShuttingDown() const { return shutting_down_; }

std::size_t Server::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

Error Server::Serve(asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context> ctx) {
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) return Error();
    ctx_ = std::move(ctx);
    ++listeners_;
    // Spawned under the lock, so the shutdown's close is queued on the strand after it.
    asio::post(accept_strand_,
               [this, l = std::make_shared<asio::ip::tcp::acceptor>(
                          std::move(listener))]() mutable { listener_.emplace(std::move(*l)); });
    asio::co_spawn(accept_strand_, acceptLoop(), [this, &done](std::exception_ptr e, Error err) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          err = Error(std::string("accept loop: ") + ex.what());
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        --listeners_;
      }
      listeners_done_.notify_all();
      done.set_value(std::move(err));
    });
  }
  return result.get();
}

asio::awaitable<Error> Server::acceptLoop() {
  Error err = co_await acceptUntilClosed();
  listener_.reset();
  co_return err;
}

asio::awaitable<Error> Server::acceptUntilClosed() {
  if (closing_ || !listener_) co_return Error();
  std::error_code ec;
  auto local = listener_->local_endpoint(ec);
  listen_addr_ = ec ? std::string("?") : FormatEndpoint(local);
  // An accepted socket starts as a copy of the listener, options included: set there once, they
  // spare five system calls per connection. Whether they came along is checked on the first.
  conn_options_ = setConnOptions(listener_->native_handle()) ? ConnOptions::kCheck
                                                              : ConnOptions::kSet;
  Clock::duration delay{0};
  for (;;) {
    auto [wec] = co_await listener_->async_wait(asio::ip::tcp::acceptor::wait_read, use_result);
    if (closing_) co_return Error();
    if (wec) co_return Error("accept tcp " + listen_addr_ + ": " + wec.message());
    if (int err = acceptOne(); err != 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || retryAtOnce(err)) continue;
      std::string text = "accept tcp " + listen_addr_ + ": accept4: " + tls::SysErrorText(err);
      if (!temporaryAcceptError(err)) co_return Error(text);
      delay = delay == Clock::duration{0} ? Clock::duration(5ms)
                                          : std::min<Clock::duration>(2 * delay, 1s);
      util::Log("http: Accept error: " + text + "; retrying in " +
                util::FormatDuration(std::chrono::duration_cast<util::Duration>(delay)));
      backoff_.expires_after(delay);
      co_await backoff_.async_wait(use_result);
      if (closing_) co_return Error();
      continue;
    }
    delay = Clock::duration{0};
  }
}

int Server::acceptOne() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = settings_.Accept(listener_->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return errno;
  if (conn_options_ == ConnOptions::kCheck) {
    conn_options_ = hasConnOptions(fd) ? ConnOptions::kInherited : ConnOptions::kSet;
  }
  if (conn_options_ == ConnOptions::kSet) setConnOptions(fd);
  // The family of the peer's address is the socket's: no system call to ask for it.
  startConn(fd, ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
            remoteText(ss));
  return 0;
}

void Server::acceptQueued() {
  for (;;) {
    int err = acceptOne();
    if (err != 0 && (err == EAGAIN || err == EWOULDBLOCK || !retryAtOnce(err))) return;
  }
}

void Server::startConn(int fd, asio::ip::tcp protocol, std::string remote) {
  const asio::any_io_executor ex = settings_.OneIoThread
                                       ? asio::any_io_executor(io_.get_executor())
                                       : asio::any_io_executor(asio::make_strand(io_));
  asio::ip::tcp::socket sock(ex);
  std::error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<ClientConn>(*this, std::move(sock), *ctx_, std::move(remote));
  if (settings_.Observer) c->number_ = conn_numbers_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.insert(c);
  }
  asio::co_spawn(ex, serveConn(c), [this, c](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        util::Log("http: panic serving " + c->RemoteAddr() + ": " + ex.what());
      } catch (...) {
        util::Log("http: panic serving " + c->RemoteAddr() + ": unknown exception");
      }
    }
    forget(c);
  });
}

asio::awaitable<void> Server::serveConn(std::shared_ptr<ClientConn> c) {
  tls::HandshakeResult hs = co_await tls::Handshake(c->Stream, settings_.Handshake);
  if (hs.Err) {
    util::Count(util::Stat::kHandshakeFailed);
    util::Log("http: TLS handshake error from " + c->RemoteAddr() + ": " + hs.Err.Message());
    co_return;
  }
  util::Count(util::Stat::kHandshakeOk);
  const bool h2 = hs.Protocol == "h2";
  // Counted closed however the loop ends, a thrown exception included.
  struct Open {
    util::Stat Closed;
    ~Open() { util::Count(Closed); }
  };
  util::Count(h2 ? util::Stat::kH2ConnOpened : util::Stat::kH1ConnOpened);
  const Open open{h2 ? util::Stat::kH2ConnClosed : util::Stat::kH1ConnClosed};
  if (h2) {
    c->SetState(http::ConnState::kActive);
    co_await settings_.HTTP2(c->Stream, *c);
  } else {
    co_await settings_.HTTP1(c->Stream, *c);
  }
}

void Server::forget(const std::shared_ptr<ClientConn>& c) {
  c->Close();
  std::lock_guard<std::mutex> lock(mu_);
  c->state_ = http::ConnState::kClosed;
  conns_.erase(c);
  connsChangedLocked();
}

void Server::connsChangedLocked() {
  if (!shutting_down_) return;
  conns_changed_flag_ = true;
  conns_changed_.notify_all();
}

bool Server::closeIdleConnsLocked(std::time_t now, Clock::time_point& next) {
  for (const std::shared_ptr<ClientConn>& c : conns_) {
    if (c->state_ == http::ConnState::kNew && !c->closableLocked(now, settings_.StaleNew)) {
      // Closable once stale: a second after since_ + StaleNew, as since_ counts whole seconds.
      const auto at =
          Clock::now() + std::chrono::seconds(c->since_ + settings_.StaleNew.count() + 1 - now);
      next = std::min(next, at);
    }
    if (c->close_posted_ || !c->closableLocked(now, settings_.StaleNew)) continue;
    c->close_posted_ = true;
    // Closed on its strand, never racing its coroutine; re-checked there, since a request may
    // have arrived in between.
    asio::post(c->Stream.get_executor(), [this, c] {
      std::unique_lock<std::mutex> lock(mu_);
      c->close_posted_ = false;
      bool still = c->closableLocked(std::time(nullptr), settings_.StaleNew);
      // Not closed after all (a request came): the shutdown looks again when it idles.
      lock.unlock();
      if (still) c->Close();
    });
  }
  return conns_.empty();
}

bool Server::Shutdown(Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::vector<std::shared_ptr<ClientConn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutting_down_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  asio::post(accept_strand_, [this] {
    closing_ = true;
    std::error_code ec;
    if (listener_ && !settings_.LeaveQueued) acceptQueued();
    if (listener_) listener_->close(ec);
    backoff_.cancel();
  });
  for (const std::shared_ptr<ClientConn>& c : conns) {
    asio::post(c->Stream.get_executor(), [c] { c->RunOnShutdown(); });
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!listeners_done_.wait_until(lock, deadline, [this] { return listeners_ == 0; })) {
      return false;
    }
  }

  // Each connection that ends or falls idle wakes this loop; a new connection that never sent
  // a request becomes closable after a while, and the loop wakes for that too.
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    Clock::time_point next = deadline;
    if (closeIdleConnsLocked(std::time(nullptr), next)) return true;
    if (Clock::now() >= deadline) return false;
    conns_changed_.wait_until(lock, next, [this] { return conns_changed_flag_; });
    conns_changed_flag_ = false;
  }
}

}  // namespace kelp::server
