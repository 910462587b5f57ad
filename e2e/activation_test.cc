// The built binary under a service manager's protocols, played by the test: readiness,
// stopping and watchdog messages on NOTIFY_SOCKET, and a listening socket held across a
// restart (LISTEN_FDS), through which load runs without a refused or reset connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "e2e/harness.h"

namespace kelp::e2e {
namespace {

// The service manager's side: the notification socket and the held listening socket.
class Manager {
 public:
  explicit Manager(const std::string& dir) : notify_path_(dir + "/notify") {
    notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", notify_path_.c_str());
    bound_ = bind(notify_fd_, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
    // Inherited by the proxies (no close-on-exec), as systemd passes its socket.
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bound_ = bound_ && bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             listen(listen_fd_, 4096) == 0 &&
             getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~Manager() {
    close(notify_fd_);
    close(listen_fd_);
  }
  bool Ok() const { return bound_; }
  int Port() const { return port_; }

  // Starts the proxy with the held socket as descriptor 3 and LISTEN_PID set to its own pid,
  // which only the process itself knows before it runs the binary: a shell does it.
  std::unique_ptr<Process> Start(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
    std::string script = "exec 3<&" + std::to_string(listen_fd_);
    if (listen_fd_ != 3) script += " " + std::to_string(listen_fd_) + "<&-";
    script += "; export LISTEN_FDS=1 LISTEN_PID=$$; exec \"$@\"";
    std::vector<std::string> argv = {"sh", "-c", script, "sh", ProxyBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = env;
    e.push_back("NOTIFY_SOCKET=" + notify_path_);
    std::string err;
    auto p = Process::Spawn("/bin/sh", argv, CleanEnv(e), &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }

  // Waits for a notification that is exactly msg, keeping all that came; false after limit.
  bool WaitFor(const std::string& msg, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (std::size_t i = seen_; i < got_.size(); ++i) {
          if (got_[i] == msg) {
            seen_ = i + 1;
            return true;
          }
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{notify_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char buf[4096];
      const ssize_t n = recv(notify_fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      std::string text(buf, static_cast<std::size_t>(n));
      // One datagram may carry several lines.
      for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        got_.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
      }
    }
  }

 private:
  std::string notify_path_;
  int notify_fd_ = -1;
  int listen_fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::size_t seen_ = 0;
};

TEST(ActivationTest, RestartOnAHeldSocketRefusesNoOne) {
  if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
  TempDir dir;
  CertFiles cert = MakeCert(dir.Path());
  Manager mgr(dir.Path());
  ASSERT_TRUE(mgr.Ok());
  Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  const std::vector<std::string> args = {
      "-listen", "127.0.0.1:" + std::to_string(mgr.Port()), "-cert", cert.Cert, "-key", cert.Key,
      "-pass", "e2e-secret", "-allow-cidr", "127.0.0.0/8", "-upstream-port",
      std::to_string(origin.Port())};
  const std::vector<std::string> env = {"WATCHDOG_USEC=400000"};

  auto first = mgr.Start(args, env);
  ASSERT_TRUE(first);
  ASSERT_TRUE(mgr.WaitFor("READY=1", 10s)) << first->Stderr();
  // Petted every 100 ms while its io threads turn.
  EXPECT_TRUE(mgr.WaitFor("WATCHDOG=1", 2s));
  EXPECT_TRUE(mgr.WaitFor("WATCHDOG=1", 2s));

  // Each loader makes one request per connection, back to back, until told to stop.
  const std::string request = "GET " + origin.URL() +
                              "/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " +
                              Base64("op:e2e-secret") + "\r\nConnection: close\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> loaders;
  for (int t = 0; t < 8; ++t) {
    loaders.emplace_back([&] {
      for (int i = 0; i < 5000 && !stop; ++i) {
        std::string err;
        auto c = TLSClient::Dial(mgr.Port(), {"http/1.1"}, &err);
        std::string answer;
        if (c && c->Send(request)) answer = c->ReadResponse();
        if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && answer.size() >= 5 &&
            answer.compare(answer.size() - 5, 5, "hello") == 0) {
          ++answered;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        failures.push_back(c ? "answer: " + answer.substr(0, 40) : "dial: " + err);
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  const int before = answered;
  ASSERT_TRUE(first->Signal(SIGTERM));
  EXPECT_TRUE(mgr.WaitFor("STOPPING=1", 5s));
  EXPECT_EQ(first->Wait(10s), std::optional<int>(0)) << first->Stderr();
  const int at_restart = answered;
  auto second = mgr.Start(args, env);
  ASSERT_TRUE(second);
  EXPECT_TRUE(mgr.WaitFor("READY=1", 10s)) << second->Stderr();
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (std::thread& t : loaders) t.join();
  ASSERT_TRUE(second->Signal(SIGTERM));
  EXPECT_EQ(second->Wait(10s), std::optional<int>(0)) << second->Stderr();

  EXPECT_GT(before, 0);
  EXPECT_GT(answered - at_restart, 0) << "nothing answered by the second process";
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures[0];
}

// A handed-over descriptor that is no listening socket ends the start with a clear message.
TEST(ActivationTest, HandedDescriptorMustListen) {
  if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
  TempDir dir;
  CertFiles cert = MakeCert(dir.Path());
  RunResult r = RunCommand(
      {"sh", "-c", "exec 3</dev/null; export LISTEN_FDS=1 LISTEN_PID=$$; exec \"$@\"", "sh",
       ProxyBin(), "-listen", "127.0.0.1:1", "-cert", cert.Cert, "-key", cert.Key, "-pass", "x"},
      {}, 10s);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(
      r.Stderr.find(
          "kelp-proxy: serve: socket activation: descriptor 3 is not a listening TCP socket\n"),
      std::string::npos)
      << r.Stderr;
}

}  // namespace
}  // namespace kelp::e2e

namespace kelp::e2e {
namespace {

// The renewal check: the pair loads and matches (0), or the start's own message with status
// 1, without opening the listener (its address is taken here).
TEST(CertCheckTest, LoadsOrRefuses) {
  if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
  TempDir dir, other_dir;
  CertFiles cert = MakeCert(dir.Path());
  CertFiles other = MakeCert(other_dir.Path());
  const std::string half = dir.Path() + "/half.pem";
  {
    std::ifstream in(cert.Cert);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(half) << pem.substr(0, pem.size() / 2);
  }
  Manager held(dir.Path());
  ASSERT_TRUE(held.Ok());
  struct Case {
    std::string check, cert, key;
    int exit;
    std::string line;
  };
  const Case cases[] = {
      {"1", cert.Cert, cert.Key, 0,
       "kelp-proxy: check: " + cert.Cert + " and " + cert.Key + " load and match"},
      {"1", cert.Cert, other.Key, 1, "kelp-proxy: check: tls: private key does not match public key"},
      {"1", half, cert.Key, 1, "kelp-proxy: check: tls: failed to find any PEM data in certificate input"},
      {"yes", cert.Cert, cert.Key, 1, "kelp-proxy: KELP_PROXY_CHECK_CERT=\"yes\": want 1 or nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = RunCommand({ProxyBin(), "-listen", "127.0.0.1:" + std::to_string(held.Port()),
                              "-cert", c.cert, "-key", c.key, "-pass", "x"},
                             {"KELP_PROXY_CHECK_CERT=" + c.check}, 10s);
    EXPECT_EQ(r.Exit, c.exit);
    EXPECT_NE(r.Stderr.find(c.line + "\n"), std::string::npos) << r.Stderr;
    EXPECT_EQ(r.Stderr.find("listening on"), std::string::npos) << r.Stderr;
  }
}

}  // namespace
}  // namespace kelp::e2e
