// The TLS service of the built binary: start line, listen and certificate failures, handshake
// outcomes and their log lines, and the stop on a signal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "e2e/harness.h"
#include "e2e/process.h"
#include "e2e/tls_probe.h"

namespace kelp::e2e {
namespace {

using namespace std::chrono_literals;

// The messages of the log lines in text, without their date and time; "<bad line>" for a
// line not in the log format.
std::vector<std::string> messages(const std::string& text) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::smatch m;
    out.push_back(std::regex_match(l, m, line) ? m[1].str() : "<bad line>: " + l);
  }
  return out;
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
    certs_ = MakeCert(dir_.Path());
    ASSERT_FALSE(certs_.Cert.empty());
  }

  // Starts the binary with these options after the usual ones; the password comes from the
  // environment.
  std::unique_ptr<Process> spawn(const std::string& listen, const std::string& cert,
                                 const std::string& key, std::vector<std::string> more = {}) {
    std::string err;
    std::vector<std::string> argv = {"kelp-proxy", "-listen", listen,        "-cert",      cert,
                                     "-key",       key,       "-allow-cidr", "127.0.0.0/8"};
    argv.insert(argv.end(), more.begin(), more.end());
    auto p = Process::Spawn(ProxyBin(), argv, CleanEnv({"KELP_PROXY_PASS=e2e-secret"}), &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }

  // Starts the binary on a free loopback port and waits until a TLS handshake succeeds.
  std::unique_ptr<Process> start(std::vector<std::string> more = {}) {
    port_ = FreePort();
    auto p = spawn("127.0.0.1:" + std::to_string(port_), certs_.Cert, certs_.Key, std::move(more));
    if (!p) return p;
    for (int i = 0; i < 100; ++i) {
      if (auto probe = TLSProbe::Connect("127.0.0.1", port_, 5s)) {
        if (probe->Handshake({.ALPN = {"http/1.1"}}).empty()) return p;
      }
      if (p->Wait(50ms)) break;
    }
    ADD_FAILURE() << "the service did not come up: " << p->Stderr();
    return nullptr;
  }

  std::string startLine() const {
    return "kelp-proxy: listening on 127.0.0.1:" + std::to_string(port_) + ", allow=127.0.0.0/8";
  }
  std::string from(const TLSProbe& p) const {
    return "http: TLS handshake error from 127.0.0.1:" + std::to_string(p.LocalPort()) + ": ";
  }

  TempDir dir_;
  CertFiles certs_;
  int port_ = 0;
};

TEST_F(ServiceTest, StartsAndStopsSilentlyOnSIGTERM) {
  auto p = start();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->Wait(10s), 0);
  // The start line and nothing else: the probe's handshake and the stop log nothing.
  EXPECT_EQ(messages(p->Stderr()), std::vector<std::string>{startLine()});
}

TEST_F(ServiceTest, FatalStartFailures) {
  // Holds a loopback port so that the service cannot bind it.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string missing = dir_.Path() + "/missing.pem";
  const std::string free_addr = "127.0.0.1:" + std::to_string(FreePort());

  struct Case {
    std::string listen, cert, key, want, note;
  };
  const Case cases[] = {
      {busy, certs_.Cert, certs_.Key, "listen tcp " + busy + ": bind: address already in use",
       "port in use"},
      {"[::1]", certs_.Cert, certs_.Key, "listen tcp: address [::1]: missing port in address",
       "IPv6 literal without port"},
      {"[::1]", missing, missing, "listen tcp: address [::1]: missing port in address",
       "the address is checked before the files"},
      {free_addr, certs_.Key, certs_.Cert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched",
       "files swapped"},
      {free_addr, missing, missing, "open " + missing + ": no such file or directory",
       "both files missing: the certificate is named"},
      {free_addr, dir_.Path(), certs_.Key, "read " + dir_.Path() + ": is a directory",
       "directory as certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto p = spawn(c.listen, c.cert, c.key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(30s), 1);
    const std::vector<std::string> want = {
        "kelp-proxy: listening on " + c.listen + ", allow=127.0.0.0/8",
        "kelp-proxy: serve: " + c.want};
    EXPECT_EQ(messages(p->Stderr()), want);
  }
  ::close(held);
}

TEST_F(ServiceTest, HandshakeOutcomes) {
  auto p = start();
  ASSERT_NE(p, nullptr);
  struct Case {
    std::vector<std::string> alpn;
    int max_version;
    std::string want;  // chosen protocol, or the logged reason
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, 0, "h2"},
      {{"http/1.1"}, 0, "http/1.1"},
      {{}, 0, ""},
      {{"spdy/3"}, 0, "tls: client requested unsupported application protocols ([spdy/3])"},
      {{"http/1.1"}, TLS1_1_VERSION, "tls: client offered only unsupported versions: [302 301]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.alpn.size() << " protocols, max version " << c.max_version
                                    << ", want " << c.want);
    auto probe = TLSProbe::Connect("127.0.0.1", port_, 10s);
    ASSERT_NE(probe, nullptr);
    std::string err = probe->Handshake({.ALPN = c.alpn, .MaxVersion = c.max_version});
    if (c.want.starts_with("tls: ")) {
      EXPECT_NE(err, "");
      const std::string line = from(*probe) + c.want;
      EXPECT_TRUE(p->WaitForStderr(line, 10s)) << p->Stderr();
      // No HTTP answer, only the end of the connection.
      EXPECT_EQ(probe->ReadRawAll(), "");
    } else {
      ASSERT_EQ(err, "");
      EXPECT_EQ(probe->ALPN(), c.want);
    }
  }
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST_F(ServiceTest, BytesThatAreNoTLS) {
  auto p = start();
  ASSERT_NE(p, nullptr);
  const std::string answer =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  struct Case {
    std::string send, answer, reason;
  };
  const Case cases[] = {
      {"", "", "EOF"},  // a port probe: connect and close
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", answer,
       "client sent an HTTP request to an HTTPS server"},
      {"HEAD http://127.0.0.1/ HTTP/1.1\r\n\r\n", answer,
       "client sent an HTTP request to an HTTPS server"},
      {"GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", "tls: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    auto probe = TLSProbe::Connect("127.0.0.1", port_, 10s);
    ASSERT_NE(probe, nullptr);
    const std::string line = from(*probe) + c.reason;
    if (c.send.empty()) {
      probe->Close();
    } else {
      ASSERT_TRUE(probe->SendRaw(c.send));
      EXPECT_EQ(probe->ReadRawAll(), c.answer);
    }
    EXPECT_TRUE(p->WaitForStderr(line, 10s)) << p->Stderr();
  }
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST_F(ServiceTest, SIGTERMClosesIdleKeepAliveConnection) {
  auto p = start();
  ASSERT_NE(p, nullptr);
  std::string err;
  auto c = TLSClient::Dial(port_, {"http/1.1"}, &err, 10s);
  ASSERT_NE(c, nullptr) << err;
  // Without credentials the proxy answers 407 itself and keeps the connection.
  ASSERT_TRUE(c->Send("GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"));
  std::string answer = c->ReadResponse();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 407 ")) << answer;
  ASSERT_EQ(answer.find("Connection: close"), std::string::npos) << answer;

  ASSERT_TRUE(p->Signal(SIGTERM));
  // A second signal during the stop changes nothing.
  ASSERT_TRUE(p->Signal(SIGINT));
  EXPECT_TRUE(c->ClosedByPeer());
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_EQ(messages(p->Stderr()), std::vector<std::string>{startLine()});
}

TEST_F(ServiceTest, SIGTERMAbandonsRequestAfterTheLimit) {
  // The destination answers only after the stop's 5 s limit.
  Origin origin([](const Received&) {
    return Origin::Reply{"HTTP/1.1 204 No Content\r\n\r\n", false, 7s};
  });
  auto p = start({"-upstream-port", std::to_string(origin.Port()), "-timeout", "30s"});
  ASSERT_NE(p, nullptr);
  std::string err;
  auto c = TLSClient::Dial(port_, {"http/1.1"}, &err, 15s);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_TRUE(c->Send("GET " + origin.URL() + "/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Proxy-Authorization: Basic " + Base64("op:e2e-secret") + "\r\n\r\n"));
  ASSERT_TRUE(origin.WaitRequests(1));

  const auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Signal(SIGTERM));
  // Still serving that request one second in: the stop waits for it.
  EXPECT_FALSE(p->Wait(1s).has_value());
  ASSERT_TRUE(p->Signal(SIGINT));  // changes nothing
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - stop, 5s);
  // The connection is cut without an answer.
  EXPECT_EQ(c->ReadResponse(), "");
  EXPECT_EQ(messages(p->Stderr()), std::vector<std::string>{startLine()});
}

}  // namespace
}  // namespace kelp::e2e
