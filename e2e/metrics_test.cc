// The metrics listener of the built binary: its text read by a real Prometheus parser, the
// counters moving with what clients do, health and readiness through a stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "e2e/h2client.h"
#include "e2e/harness.h"

namespace kelp::e2e {
namespace {

// One plain HTTP/1.0 exchange with 127.0.0.1:port: the whole answer, "" when none came.
std::string plainGet(int port, const std::string& path, const std::string& method = "GET") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = method + " " + path + " HTTP/1.0\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, 5000) == 1) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return out;
}

std::string statusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The samples of an exposition text as Debian's prometheus_client parses them, keyed
// `name{label="value",...}` with the labels sorted. A text the parser refuses fails the test.
std::map<std::string, double> parse(const std::string& text, const std::string& dir) {
  const std::string path = dir + "/scrape.txt";
  std::ofstream(path) << text;
  static const char* kScript = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in fam.samples:
        labels = ",".join('%s="%s"' % kv for kv in sorted(s.labels.items()))
        print("%s%s %r" % (s.name, "{" + labels + "}" if labels else "", s.value))
)";
  RunResult r = RunCommand({"/usr/bin/python3", "-c", kScript, path});
  EXPECT_EQ(r.Exit, 0) << r.Stderr;
  std::map<std::string, double> out;
  std::istringstream lines(r.Stdout);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Starts the proxy with its metrics listener on a free port, set in *port. A port found free
// may be taken by another test before the proxy binds it: then again, with new ports.
std::unique_ptr<Proxy> startWithMetrics(Proxy::Options o, int* port, std::string* err) {
  const std::vector<std::string> env = o.Env;
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreePort();
    o.Env = env;
    o.Env.push_back("KELP_PROXY_METRICS_LISTEN=127.0.0.1:" + std::to_string(*port));
    auto p = Proxy::Start(o, err);
    if (p || err->find("address already in use") == std::string::npos) return p;
  }
  return nullptr;
}

class MetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
    origin_ = std::make_unique<Origin>([](const Received& r) {
      if (r.Head.find("/slow") != std::string::npos) {
        return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 1500ms};
      }
      if (r.Head.find("/late") != std::string::npos) {  // past the proxy's 2 s limit
        return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 3000ms};
      }
      return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"};
    });
    Proxy::Options o;
    o.Args = {"-upstream-port", std::to_string(origin_->Port()), "-timeout", "2s"};
    std::string err;
    proxy_ = startWithMetrics(o, &metrics_port_, &err);
    ASSERT_NE(proxy_, nullptr) << err;
  }

  std::map<std::string, double> scrape() {
    const std::string answer = plainGet(metrics_port_, "/metrics");
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos);
    return parse(BodyOf(answer), dir_.Path());
  }

  using Samples = std::map<std::string, double>;
  // Scrapes until done holds for the samples (at most 100 times, 20 ms apart); the last ones.
  Samples scrapeUntil(const std::function<bool(Samples&)>& done) {
    Samples m;
    for (int i = 0; i < 100; ++i) {
      m = scrape();
      if (done(m)) break;
      std::this_thread::sleep_for(20ms);
    }
    return m;
  }

  // Raw bytes over a fresh HTTP/1.1 connection; the answer's status line.
  std::string exchange(const std::string& bytes) {
    std::string err;
    auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
    if (!c) return "dial: " + err;
    c->Send(bytes);
    return statusOf(c->ReadResponse());
  }

  // One request over a fresh HTTP/1.1 connection; the answer's status line. The proxy relays
  // "Connection: close" to the destination, which then closes its connection too.
  std::string request(const std::string& target, bool auth, bool close = true) {
    std::string err;
    auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
    if (!c) return "dial: " + err;
    c->Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + (auth ? proxy_->AuthLine() : "") +
            (close ? "Connection: close\r\n\r\n" : "\r\n"));
    return statusOf(c->ReadResponse());
  }

  TempDir dir_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Proxy> proxy_;
  int metrics_port_ = 0;
};

TEST_F(MetricsTest, ExpositionAndCounters) {
  // The start's own probe connection is counted once it is gone.
  Samples m = scrapeUntil([](Samples& m) {
    return m["kelp_tls_handshakes_total{result=\"ok\"}"] == 1 &&
           m["kelp_client_connections{proto=\"http1\"}"] == 0;
  });
  EXPECT_EQ(m["kelp_build_info{version=\"0.1.0\"}"], 1);
  const double now = static_cast<double>(std::time(nullptr));
  // The test certificate is valid for two days from now.
  EXPECT_NEAR(m["kelp_certificate_expiry_timestamp_seconds"], now + 2 * 86400, 120);
  EXPECT_NEAR(m["process_start_time_seconds"], now, 60);
  EXPECT_GT(m["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(m["process_open_fds"], 3);
  EXPECT_GE(m["process_cpu_seconds_total"], 0);
  for (const char* name : {"kelp_upstream_dials_total", "kelp_upstream_reuses_total",
                           "kelp_upstream_idle_connections", "kelp_received_bytes_total",
                           "kelp_sent_bytes_total", "kelp_request_duration_seconds_count",
                           "kelp_upstream_duration_seconds_count",
                           "kelp_requests_total{outcome=\"relayed\",proto=\"http2\"}"}) {
    EXPECT_EQ(m.count(name), 1u) << name;
  }
  const double ok = m["kelp_tls_handshakes_total{result=\"ok\"}"];
  const double failed = m["kelp_tls_handshakes_total{result=\"failed\"}"];

  // A port probe fails its handshake; held connections count by protocol until they close.
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(proxy_->Port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  std::string err;
  auto h1 = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
  auto h2a = TLSClient::Dial(proxy_->Port(), {"h2"}, &err);
  auto h2b = TLSClient::Dial(proxy_->Port(), {"h2", "http/1.1"}, &err);
  ASSERT_TRUE(h1 && h2a && h2b) << err;
  m = scrapeUntil([&](Samples& m) {
    return m["kelp_tls_handshakes_total{result=\"failed\"}"] == failed + 1 &&
           m["kelp_client_connections{proto=\"http2\"}"] == 2;
  });
  EXPECT_EQ(m["kelp_tls_handshakes_total{result=\"ok\"}"], ok + 3);
  EXPECT_EQ(m["kelp_tls_handshakes_total{result=\"failed\"}"], failed + 1);
  EXPECT_EQ(m["kelp_client_connections{proto=\"http1\"}"], 1);
  EXPECT_EQ(m["kelp_client_connections{proto=\"http2\"}"], 2);
  h1.reset();
  h2a.reset();
  h2b.reset();
  m = scrapeUntil([](Samples& m) {
    return m["kelp_client_connections{proto=\"http1\"}"] == 0 &&
           m["kelp_client_connections{proto=\"http2\"}"] == 0;
  });
  EXPECT_EQ(m["kelp_client_connections{proto=\"http1\"}"], 0);
  EXPECT_EQ(m["kelp_client_connections{proto=\"http2\"}"], 0);

  // The destination keeps its connection open: it waits idle in the pool afterwards, and the
  // next request takes it instead of dialing.
  EXPECT_EQ(m["kelp_upstream_idle_connections"], 0);
  EXPECT_EQ(request(origin_->URL() + "/", true, false), "HTTP/1.1 200 OK");
  m = scrape();
  EXPECT_EQ(m["kelp_upstream_idle_connections"], 1);
  EXPECT_EQ(m["kelp_upstream_dials_total"], 1);
  EXPECT_EQ(m["kelp_upstream_reuses_total"], 0);
  EXPECT_EQ(request(origin_->URL() + "/", true, false), "HTTP/1.1 200 OK");
  m = scrape();
  EXPECT_EQ(m["kelp_upstream_idle_connections"], 1);
  EXPECT_EQ(m["kelp_upstream_dials_total"], 1);
  EXPECT_EQ(m["kelp_upstream_reuses_total"], 1);
  EXPECT_EQ(proxy_->Stop(), 0);
}

// Healthy and ready while serving; unready from the start of a stop while a request is still
// being answered, and healthy until the end.
TEST_F(MetricsTest, HealthAndReadinessThroughAStop) {
  EXPECT_EQ(statusOf(plainGet(metrics_port_, "/healthz")), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusOf(plainGet(metrics_port_, "/readyz")), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusOf(plainGet(metrics_port_, "/readyz", "HEAD")), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusOf(plainGet(metrics_port_, "/readyz", "POST")),
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(statusOf(plainGet(metrics_port_, "/metrics/")), "HTTP/1.1 404 Not Found");

  std::string slow;
  std::thread client([&] { slow = request(origin_->URL() + "/slow", true); });
  ASSERT_TRUE(origin_->WaitRequests(1));
  // Stopped by hand, so the listener's answers can be read while the stop is under way.
  proxy_->Signal(SIGTERM);
  std::string ready;
  for (int i = 0; i < 100; ++i) {
    ready = statusOf(plainGet(metrics_port_, "/readyz"));
    if (ready != "HTTP/1.1 200 OK") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ready, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(statusOf(plainGet(metrics_port_, "/healthz")), "HTTP/1.1 200 OK");
  client.join();
  EXPECT_EQ(slow, "HTTP/1.1 200 OK");
  EXPECT_EQ(proxy_->Stop(), 0);
}

// Each outcome of the access checks and the relay moves its own counter, on either protocol,
// and the histograms and byte counters with them.
TEST_F(MetricsTest, RequestsCountedByOutcome) {
  const std::string url = origin_->URL();
  const std::string port = std::to_string(origin_->Port());
  const std::string auth = proxy_->AuthLine();
  const std::string bad = "Proxy-Authorization: Basic " + Base64("op:wrong") + "\r\n";
  auto get = [](const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n";
  };
  struct Case {
    std::string bytes, status, outcome;
  };
  const Case cases[] = {
      {get(url + "/", auth), "HTTP/1.1 200 OK", "relayed"},
      {"POST " + url + "/ HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: 7\r\nConnection: close\r\n\r\nabcdefg",
       "HTTP/1.1 200 OK", "relayed"},
      {get(url + "/", ""), "HTTP/1.1 407 Proxy Authentication Required", "auth-missing"},
      {get(url + "/", bad), "HTTP/1.1 407 Proxy Authentication Required", "auth-bad"},
      {get("/", auth), "HTTP/1.1 400 Bad Request", "not-absolute"},
      // Refused before any connect: never contacted.
      {get("http://10.1.2.3:" + port + "/", auth), "HTTP/1.1 403 Forbidden", "dest-forbidden"},
      // Nothing listens on 127.0.0.2 at the origin's port.
      {get("http://127.0.0.2:" + port + "/", auth), "HTTP/1.1 502 Bad Gateway", "upstream-failed"},
      {get(url + "/late", auth), "HTTP/1.1 502 Bad Gateway", "upstream-timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(exchange(c.bytes), c.status);
  }
  EXPECT_NE(exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "");
  std::string err;
  auto h2 = H2Client::Dial(proxy_->Port(), &err);
  ASSERT_NE(h2, nullptr) << err;
  ASSERT_TRUE(h2->Start());
  const int32_t id = h2->Submit({{":method", "GET"},
                                 {":scheme", "http"},
                                 {":authority", "127.0.0.1:" + port},
                                 {":path", url + "/"},
                                 {"proxy-authorization", "Basic " + Base64("op:e2e-secret")}});
  EXPECT_EQ(h2->Await(id).Status, 200);
  // A client that leaves while its answer is awaited.
  {
    auto gone = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
    ASSERT_NE(gone, nullptr) << err;
    gone->Send(get(url + "/slow", auth));
    ASSERT_TRUE(origin_->WaitRequests(4));
  }

  const std::string kH1 = "kelp_requests_total{outcome=\"";
  Samples m =
      scrapeUntil([&](Samples& m) { return m[kH1 + "client-gone\",proto=\"http1\"}"] == 1; });
  const std::map<std::string, double> want = {
      {"relayed\",proto=\"http1\"}", 2},        {"auth-missing\",proto=\"http1\"}", 1},
      {"auth-bad\",proto=\"http1\"}", 1},       {"not-absolute\",proto=\"http1\"}", 1},
      {"dest-forbidden\",proto=\"http1\"}", 1}, {"upstream-failed\",proto=\"http1\"}", 1},
      {"upstream-timeout\",proto=\"http1\"}", 1}, {"server-answer\",proto=\"http1\"}", 1},
      {"client-gone\",proto=\"http1\"}", 1},    {"relayed\",proto=\"http2\"}", 1},
      {"auth-missing\",proto=\"http2\"}", 0},
  };
  for (const auto& [key, n] : want) EXPECT_EQ(m[kH1 + key], n) << key;
  EXPECT_EQ(m["kelp_request_duration_seconds_count"], 11);
  EXPECT_GE(m["kelp_request_duration_seconds_sum"], 2.0);  // the late one waited its 2 s
  // The three relayed answers' heads, each within a second.
  EXPECT_EQ(m["kelp_upstream_duration_seconds_count"], 3);
  EXPECT_EQ(m["kelp_upstream_duration_seconds_bucket{le=\"1\"}"], 3);
  EXPECT_EQ(m["kelp_received_bytes_total"], 7);
  EXPECT_GE(m["kelp_sent_bytes_total"], 15);  // three "hello" bodies and the proxy's own texts
  EXPECT_EQ(proxy_->Stop(), 0);
}

// With the brake on guessing, the answers it gives count as their own outcome and in the
// brake's own counter; with the access log on, its drop counter is shown beside them.
TEST(MetricsThrottleTest, ThrottledCounted) {
  if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
  TempDir dir;
  int metrics_port = 0;
  Proxy::Options o;
  o.Env = {"KELP_PROXY_AUTH_THROTTLE=1/1m", "KELP_PROXY_ACCESS_LOG=" + dir.Path() + "/access.log"};
  std::string err;
  auto proxy = startWithMetrics(o, &metrics_port, &err);
  ASSERT_NE(proxy, nullptr) << err;
  const std::string bad = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " +
                          Base64("op:wrong") + "\r\nConnection: close\r\n\r\n";
  for (const char* want : {"HTTP/1.1 407 Proxy Authentication Required",
                           "HTTP/1.1 429 Too Many Requests"}) {
    auto c = TLSClient::Dial(proxy->Port(), {"http/1.1"}, &err);
    ASSERT_NE(c, nullptr) << err;
    c->Send(bad);
    EXPECT_EQ(statusOf(c->ReadResponse()), want);
  }
  std::map<std::string, double> m = parse(BodyOf(plainGet(metrics_port, "/metrics")), dir.Path());
  EXPECT_EQ((m["kelp_requests_total{outcome=\"auth-bad\",proto=\"http1\"}"]), 1);
  EXPECT_EQ((m["kelp_requests_total{outcome=\"auth-throttled\",proto=\"http1\"}"]), 1);
  EXPECT_EQ(m["kelp_auth_throttled_total"], 1);
  ASSERT_EQ(m.count("kelp_access_log_dropped_total"), 1u);
  EXPECT_EQ(m["kelp_access_log_dropped_total"], 0);
  EXPECT_EQ(proxy->Stop(), 0);
  // Both observers saw each request: the log has its two records too.
  std::ifstream log(dir.Path() + "/access.log");
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_EQ(lines, 2);
}

TEST(MetricsStartTest, BadAddressEndsTheStart) {
  if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
  TempDir dir;
  CertFiles c = MakeCert(dir.Path());
  // The metrics port taken by the proxy's own TLS listener.
  const int port = FreePort();
  struct Case {
    std::string value, message;
  };
  const Case cases[] = {
      {"127.0.0.1", "kelp-proxy: metrics: listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "kelp-proxy: metrics: listen tcp: address 99999: invalid port"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    RunResult r = RunCommand({ProxyBin(), "-listen", "127.0.0.1:" + std::to_string(port), "-cert",
                              c.Cert, "-key", c.Key, "-pass", "x"},
                             {"KELP_PROXY_METRICS_LISTEN=" + k.value}, 10s);
    EXPECT_EQ(r.Exit, 1);
    EXPECT_NE(r.Stderr.find(k.message + "\n"), std::string::npos) << r.Stderr;
  }
}

}  // namespace
}  // namespace kelp::e2e
