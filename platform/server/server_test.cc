#include "platform/server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e/testcert.h"
#include "e2e/tls_probe.h"
#include "platform/server/listen.h"
#include "platform/tls/context.h"
#include "platform/util/async.h"

namespace kelp::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TLSProbe;

// Sends standard error (where the server logs) to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = (fs::temp_directory_path() / ("kelp-stderr-" + std::to_string(getpid()))).string();
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_APPEND, 0600);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Read through the descriptor held open, so it works when no descriptor is left.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }
  // Waits until the log holds needle; the log so far.
  std::string WaitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) const {
    const auto end = Clock::now() + limit;
    std::string text = Text();
    while (text.find(needle) == std::string::npos && Clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      text = Text();
    }
    return text;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

struct NoHandler : http::Handler {
  asio::awaitable<void> ServeHTTP(http::ResponseWriter&, http::Request&) override { co_return; }
};

// Reads until the connection ends; what the client sent goes to *got.
asio::awaitable<void> readUntilEnd(tls::TlsStream& s, std::string* got = nullptr) {
  std::array<char, 256> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_result);
    if (ec) co_return;
    if (got) got->append(buf.data(), n);
  }
}

class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("kelp-server-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const e2e::TestKey key(e2e::KeyKind::ECP256);
    e2e::WriteFile((*dir_ / "k.pem").string(), key.TraditionalPEM());
    e2e::WriteFile((*dir_ / "c.pem").string(), e2e::IssueCert(e2e::CertOptions("127.0.0.1"), key));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    ServerSettings s;
    s.Handshake = 1s;
    s.StaleNew = stale_new_;
    s.Accept = accept_;
    s.OneIoThread = io_threads_ == 1;
    s.LeaveQueued = leave_queued_;
    // HTTP/1.x stand-in: announces itself, then stays idle ("idle") or busy ("busy") as the
    // client says, until the connection ends.
    s.HTTP1 = [this](tls::TlsStream& st, http::ConnControl& ctl) -> asio::awaitable<void> {
      ++h1_;
      // What the accepted socket was given, as the kernel reports it.
      int fd = st.lowest_layer().native_handle();
      auto opt = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        ::getsockopt(fd, level, name, &v, &len);
        return v;
      };
      {
        std::lock_guard<std::mutex> lock(mu_);
        sockopts_ = {opt(IPPROTO_TCP, TCP_NODELAY), opt(SOL_SOCKET, SO_KEEPALIVE),
                     opt(IPPROTO_TCP, TCP_KEEPIDLE), opt(IPPROTO_TCP, TCP_KEEPINTVL),
                     opt(IPPROTO_TCP, TCP_KEEPCNT)};
      }
      co_await asio::async_write(st, asio::buffer(std::string_view("h1\n")), use_result);
      std::array<char, 4> cmd;
      auto [ec, n] = co_await asio::async_read(st, asio::buffer(cmd), use_result);
      if (ec) co_return;
      ctl.SetState(std::string_view(cmd.data(), n) == "busy" ? http::ConnState::kActive
                                                             : http::ConnState::kIdle);
      co_await asio::async_write(st, asio::buffer(std::string_view("ok\n")), use_result);
      co_await readUntilEnd(st);
    };
    // HTTP/2 stand-in: ends its connection when told about the shutdown.
    s.HTTP2 = [this](tls::TlsStream& st, http::ConnControl& ctl) -> asio::awaitable<void> {
      ++h2_;
      ctl.OnShutdown([&st] {
        std::error_code ec;
        st.lowest_layer().close(ec);
      });
      co_await asio::async_write(st, asio::buffer(std::string_view("h2\n")), use_result);
      co_await readUntilEnd(st);
    };
    srv_ = std::make_unique<Server>(io_, handler_, std::move(s));
    for (int i = 0; i < io_threads_; ++i) threads_.emplace_back([this] { io_.run(); });
    auto l = Listen(io_, "127.0.0.1:0");
    ASSERT_TRUE(l.Ok()) << l.Err().Message();
    port_ = l->local_endpoint().port();
    // The service manager's copy of a handed-over socket.
    if (leave_queued_) held_fd_ = ::dup(l->native_handle());
    auto ctx = tls::NewServerContext((*dir_ / "c.pem").string(), (*dir_ / "k.pem").string());
    ASSERT_TRUE(ctx.Ok()) << ctx.Err().Message();
    serving_ = std::thread(
        [this, l = std::make_shared<asio::ip::tcp::acceptor>(std::move(*l)), ctx = *ctx]() mutable {
          serve_err_ = srv_->Serve(std::move(*l), ctx);
          served_ = true;
        });
  }

  void TearDown() override {
    if (!srv_->ShuttingDown()) srv_->Shutdown(2s);
    serving_.join();
    EXPECT_FALSE(serve_err_) << serve_err_.Message();
    io_.stop();
    for (auto& t : threads_) t.join();
    if (held_fd_ >= 0) ::close(held_fd_);
  }

  std::unique_ptr<TLSProbe> dial(std::chrono::milliseconds timeout = 5s) {
    auto p = TLSProbe::Connect("127.0.0.1", port_, timeout);
    EXPECT_NE(p, nullptr);
    return p;
  }
  std::string from(const TLSProbe& p) const {
    return "http: TLS handshake error from 127.0.0.1:" + std::to_string(p.LocalPort()) + ": ";
  }
  // A handshaken connection whose stand-in has announced itself.
  std::unique_ptr<TLSProbe> open(std::vector<std::string> alpn, std::string_view want) {
    auto p = dial();
    if (!p) return p;
    EXPECT_EQ(p->Handshake({.ALPN = std::move(alpn)}), "");
    EXPECT_EQ(p->ReadSome(want.size()), want);
    return p;
  }

  static fs::path* dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  NoHandler handler_;
  std::unique_ptr<Server> srv_;
  std::vector<std::thread> threads_;
  std::thread serving_;
  Error serve_err_;
  std::atomic<bool> served_{false};
  std::atomic<int> h1_{0}, h2_{0};
  int port_ = 0;
  std::chrono::seconds stale_new_{5};
  int io_threads_ = 2;
  bool leave_queued_ = false;
  int held_fd_ = -1;
  std::function<int(int, sockaddr*, socklen_t*, int)> accept_;
  std::mutex mu_;
  std::vector<int> sockopts_;  // guarded by mu_; set by the HTTP/1.x stand-in
};
fs::path* ServerTest::dir_ = nullptr;

TEST_F(ServerTest, ProtocolChoice) {
  StderrCapture log;
  struct Case {
    std::vector<std::string> alpn;
    int max_version;
    std::string want;  // the stand-in's greeting, or the logged reason
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, 0, "h2\n"},
      {{"http/1.1", "h2"}, 0, "h2\n"},  // our order wins
      {{"http/1.1"}, 0, "h1\n"},
      {{}, 0, "h1\n"},  // no list: HTTP/1.x
      {{"spdy/3", "foo"},
       0,
       "tls: client requested unsupported application protocols ([spdy/3 foo])"},
      {{"http/1.1"}, TLS1_1_VERSION, "tls: client offered only unsupported versions: [302 301]"},
      {{}, TLS1_VERSION, "tls: client offered only unsupported versions: [301]"},
  };
  for (const Case& c : cases) {
    std::string alpn;
    for (const auto& a : c.alpn) alpn += a + ",";
    SCOPED_TRACE(testing::Message() << "alpn " << alpn << " max " << c.max_version);
    auto p = dial();
    ASSERT_NE(p, nullptr);
    std::string err = p->Handshake({.ALPN = c.alpn, .MaxVersion = c.max_version});
    if (c.want.starts_with("tls: ")) {
      EXPECT_NE(err, "");
      const std::string line = from(*p) + c.want + "\n";
      EXPECT_NE(log.WaitFor(line).find(line), std::string::npos) << log.Text();
      EXPECT_TRUE(p->ClosedByPeer());
    } else {
      ASSERT_EQ(err, "") << log.Text();
      EXPECT_EQ(p->ReadSome(3), c.want);
    }
  }
}

TEST_F(ServerTest, FirstBytesThatAreNoTLS) {
  StderrCapture log;
  const std::string answer =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  struct Case {
    std::string send;
    bool close;          // the client closes its sending side after the bytes
    std::string answer;  // what the client receives
    std::string reason;
  };
  const Case cases[] = {
      {"", true, "", "EOF"},  // a port probe
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, answer, std::string(tls::kPlainHTTPReason)},
      {"HEAD http://127.0.0.1/ HTTP/1.1\r\n\r\n", false, answer,
       std::string(tls::kPlainHTTPReason)},
      {"POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, answer,
       std::string(tls::kPlainHTTPReason)},
      {"PUT /x HTTP/1.1\r\n\r\n", false, answer, std::string(tls::kPlainHTTPReason)},
      {"OPTIONS * HTTP/1.1\r\n\r\n", false, answer, std::string(tls::kPlainHTTPReason)},
      {"POST ", true, answer, std::string(tls::kPlainHTTPReason)},  // five bytes suffice
      // A proxy request in clear text is no TLS record and none of the five starts.
      {"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", false, "", "tls: first bytes"},
      {"get / HTTP/1.1\r\n\r\n", false, "", "tls: first bytes"},  // case matters
      {"GE", true, "", "tls: first bytes"},                       // too short, then closed
      {"GE", false, "", "tls: handshake not complete"},           // too short, then silent
      {"", false, "", "tls: handshake not complete"},             // silent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "send " << c.send << (c.close ? " and close" : ""));
    auto p = dial();
    ASSERT_NE(p, nullptr);
    if (!c.send.empty()) {
      ASSERT_TRUE(p->SendRaw(c.send));
    }
    if (c.close) ::shutdown(p->fd(), SHUT_WR);
    EXPECT_EQ(p->ReadRawAll(), c.answer);
    const std::string line = from(*p) + c.reason;
    EXPECT_NE(log.WaitFor(line).find(line), std::string::npos) << log.Text();
  }
}

// A client's first flight, as a client that then falls silent would send it.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants to read, with the hello written
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST_F(ServerTest, HandshakeThatStallsEndsAtItsLimit) {
  StderrCapture log;
  auto p = dial();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->SendRaw(clientHello()));
  // The server's flight comes; the client never answers it.
  const std::string got = p->ReadRawAll();
  EXPECT_EQ(got.substr(0, 2), "\x16\x03");
  const std::string line = from(*p) + "tls: handshake not complete within the time limit";
  EXPECT_NE(log.WaitFor(line).find(line), std::string::npos) << log.Text();
}

TEST_F(ServerTest, ShutdownWithoutConnections) {
  EXPECT_TRUE(srv_->Shutdown(5s));
  // The accept loop ended without an error, and the port no longer accepts.
  serving_.join();
  serving_ = std::thread([] {});
  EXPECT_TRUE(served_);
  EXPECT_EQ(TLSProbe::Connect("127.0.0.1", port_, 1s), nullptr);
}

TEST_F(ServerTest, ShutdownClosesIdleAndTellsTheRest) {
  auto idle = open({"http/1.1"}, "h1\n");
  auto h2 = open({"h2"}, "h2\n");
  ASSERT_TRUE(idle && h2);
  ASSERT_TRUE(idle->Send("idle"));
  EXPECT_EQ(idle->ReadSome(3), "ok\n");

  // The idle connection is closed; the HTTP/2 one closes itself when told.
  EXPECT_TRUE(srv_->Shutdown(5s));
  EXPECT_TRUE(idle->ClosedByPeer());
  EXPECT_TRUE(h2->ClosedByPeer());
  EXPECT_EQ(srv_->Connections(), 0u);
}

TEST_F(ServerTest, ShutdownLeavesActiveConnectionsAfterItsLimit) {
  auto busy = open({"http/1.1"}, "h1\n");
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send("busy"));
  EXPECT_EQ(busy->ReadSome(3), "ok\n");
  auto fresh = open({}, "h1\n");  // handshake done, no request byte yet: state new

  EXPECT_FALSE(srv_->Shutdown(300ms));
  EXPECT_EQ(srv_->Connections(), 2u);
  // Both are still served.
  EXPECT_TRUE(busy->Send("more"));
  EXPECT_TRUE(fresh->Send("idle"));
  EXPECT_EQ(fresh->ReadSome(3), "ok\n");
}

TEST_F(ServerTest, AcceptedSocketOptions) {
  // The first connection, and later ones, which get them from the listener alone.
  for (int i = 0; i < 3; ++i) {
    auto c = open({"http/1.1"}, "h1\n");
    ASSERT_TRUE(c);
    // TCP_NODELAY, keep-alive on, first probe after 15 s, then every 15 s, 9 probes.
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(sockopts_, (std::vector<int>{1, 1, 15, 15, 9})) << "connection " << i;
    sockopts_.clear();
  }
}

// One io thread: connections run on the io_context itself, without strands, and the shutdown
// still reaches each of them from its own thread.
class ServerOneIoThreadTest : public ServerTest {
 protected:
  ServerOneIoThreadTest() { io_threads_ = 1; }
};

TEST_F(ServerOneIoThreadTest, ServesSeveralAndShutsDown) {
  std::vector<std::unique_ptr<TLSProbe>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(open({"http/1.1"}, "h1\n"));
    ASSERT_TRUE(idle.back());
    ASSERT_TRUE(idle.back()->Send("idle"));
  }
  for (auto& c : idle) EXPECT_EQ(c->ReadSome(3), "ok\n");
  auto h2 = open({"h2"}, "h2\n");
  ASSERT_TRUE(h2);

  EXPECT_TRUE(srv_->Shutdown(5s));
  for (auto& c : idle) EXPECT_TRUE(c->ClosedByPeer());
  EXPECT_TRUE(h2->ClosedByPeer());
  EXPECT_EQ(srv_->Connections(), 0u);
}

class ServerStaleNewTest : public ServerTest {
 protected:
  ServerStaleNewTest() { stale_new_ = std::chrono::seconds(0); }
};

TEST_F(ServerStaleNewTest, ShutdownClosesNewConnectionsOnceStale) {
  // No request byte yet: still new. With no grace left it goes once the clock's second turns.
  auto fresh = open({"http/1.1"}, "h1\n");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(srv_->Shutdown(5s));
  EXPECT_TRUE(fresh->ClosedByPeer());
}

// Accept failures for lack of descriptors are retried with a growing wait, and the server
// accepts again once descriptors are free. (Exhausting this process's real descriptors would
// also starve the sanitizers, which need some.)
class ServerAcceptErrorTest : public ServerTest {
 protected:
  ServerAcceptErrorTest() {
    accept_ = [this](int fd, sockaddr* sa, socklen_t* len, int flags) {
      if (failures_left_ > 0) {
        --failures_left_;
        errno = EMFILE;
        return -1;
      }
      return ::accept4(fd, sa, len, flags);
    };
  }
  std::atomic<int> failures_left_{0};
};

TEST_F(ServerAcceptErrorTest, BackoffWhenOutOfDescriptors) {
  StderrCapture log;
  failures_left_ = 9;
  auto c = TLSProbe::Connect("127.0.0.1", port_, 10s);
  ASSERT_NE(c, nullptr);
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
                             ": accept4: too many open files; retrying in ";
  std::string text = log.WaitFor(prefix + "1s\n");
  std::vector<std::string> waits;
  for (std::size_t pos = 0; (pos = text.find(prefix, pos)) != std::string::npos;) {
    pos += prefix.size();
    waits.push_back(text.substr(pos, text.find('\n', pos) - pos));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s"}));
  // Then the waiting client is served.
  EXPECT_EQ(c->Handshake({}), "");
  EXPECT_EQ(c->ReadSome(3), "h1\n");
}

// Connections that the kernel completed before the shutdown closed the socket, but that the
// accept loop had not taken yet, are served rather than reset by the close.
class ServerQueuedAtShutdownTest : public ServerTest {
 protected:
  ServerQueuedAtShutdownTest() {
    accept_ = [this](int fd, sockaddr* sa, socklen_t* len, int flags) {
      std::unique_lock<std::mutex> lock(gate_mu_);
      entered_ = true;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [this] { return !hold_; });
      return ::accept4(fd, sa, len, flags);
    };
  }
  // Until the accept loop is in its first accept. The server starts serving on a thread of
  // its own: a shutdown before that would find nothing to serve and reset every client.
  void waitInAccept() {
    std::unique_lock<std::mutex> lock(gate_mu_);
    gate_cv_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    hold_ = false;
    gate_cv_.notify_all();
  }
  // Three clients connect while the accept loop waits in its first accept; the shutdown starts
  // on stopper, queues its close behind that accept, and the accept goes on.
  std::vector<std::unique_ptr<TLSProbe>> queueThreeThenShutdown(std::thread& stopper,
                                                                bool& finished) {
    std::vector<std::unique_ptr<TLSProbe>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(dial());
    waitInAccept();
    stopper = std::thread([&] { finished = srv_->Shutdown(5s); });
    while (!srv_->ShuttingDown()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    release();
    return clients;
  }
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_ = true;
  bool entered_ = false;
};

TEST_F(ServerQueuedAtShutdownTest, QueuedConnectionsAreServed) {
  // The accept loop waits in its first accept; the other two wait in the kernel's queue.
  bool finished = false;
  std::thread stopper;
  auto clients = queueThreeThenShutdown(stopper, finished);

  for (auto& c : clients) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Handshake({.ALPN = {"http/1.1"}}), "");
    EXPECT_EQ(c->ReadSome(3), "h1\n");
    EXPECT_TRUE(c->Send("idle"));
  }
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(srv_->Connections(), 0u);
}

// A socket shared with a successor (socket activation): the connection being accepted is
// served, those still queued stay in the queue for whoever accepts next.
class ServerLeavesQueuedTest : public ServerQueuedAtShutdownTest {
 protected:
  ServerLeavesQueuedTest() { leave_queued_ = true; }
};

TEST_F(ServerLeavesQueuedTest, QueuedConnectionsStayForTheSuccessor) {
  bool finished = false;
  std::thread stopper;
  auto clients = queueThreeThenShutdown(stopper, finished);
  ASSERT_NE(clients[0], nullptr);
  EXPECT_EQ(clients[0]->Handshake({.ALPN = {"http/1.1"}}), "");
  EXPECT_EQ(clients[0]->ReadSome(3), "h1\n");
  EXPECT_TRUE(clients[0]->Send("idle"));
  stopper.join();
  EXPECT_TRUE(finished);

  // The successor finds the other two waiting, still open.
  int taken = 0;
  for (int i = 0; i < 200 && taken < 2; ++i) {
    int fd = ::accept4(held_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ++taken;
    ::close(fd);
  }
  EXPECT_EQ(taken, 2);
}

}  // namespace
}  // namespace kelp::server
