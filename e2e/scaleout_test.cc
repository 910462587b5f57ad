// Two instances of the built binary behind a TCP load balancer (HAProxy, TLS passed through),
// as docs/scale-out.md sets it up: a rolling stop with SIGTERM loses no request (but the rare
// connection the kernel resets as the socket closes), a crash with SIGKILL loses only what was
// in flight on the crashed instance, and a restarted instance
// takes traffic again. Each instance connects to the origin from its own source address, so
// the origin tells which instance relayed a request.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "e2e/harness.h"
#include "e2e/process.h"

namespace kelp::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBalancerBin = "/usr/sbin/haproxy";

// The balancer's configuration: the recipe of docs/scale-out.md with loopback addresses and
// short check intervals, so a test sees an instance leave and rejoin within a second.
std::string BalancerConfig(int listen, int a, int b) {
  std::string c = R"(global
  maxconn 4096

defaults
  mode tcp
  timeout connect 2s
  timeout client 150s
  timeout server 150s
  retries 3
  option redispatch 1

frontend kelp
  bind 127.0.0.1:)" +
                  std::to_string(listen) + R"(
  default_backend kelp_instances

backend kelp_instances
  balance leastconn
  option httpchk
  http-check send meth GET uri http://127.0.0.1:80/ ver HTTP/1.1 hdr Host 127.0.0.1
  http-check expect status 407
  default-server check check-ssl verify none inter 200ms fall 1 rise 1
)";
  c += "  server a 127.0.0.1:" + std::to_string(a) + "\n";
  c += "  server b 127.0.0.1:" + std::to_string(b) + "\n";
  return c;
}

// One request of the load: when it ran and how it ended.
struct Outcome {
  Clock::time_point Start, End;
  bool Ok = false;
  std::string Error;
};

// Clients that each send one request per new TLS connection through the balancer until told
// to stop (at most a bounded number each), recording every outcome.
class Load {
 public:
  Load(int port, std::string request, int clients) : request_(std::move(request)) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port] { run(port); });
  }
  ~Load() { Finish(); }

  std::vector<Outcome> Finish() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_;
  }

 private:
  void run(int port) {
    for (int n = 0; n < 5000 && !stop_; ++n) {
      Outcome o;
      o.Start = Clock::now();
      std::string err;
      if (auto c = TLSClient::Dial(port, {"http/1.1"}, &err, 10s)) {
        std::string answer = c->Send(request_) ? c->ReadResponse() : "";
        o.Ok = answer.rfind("HTTP/1.1 200 ", 0) == 0 && BodyOf(answer) == "ok";
        if (!o.Ok) o.Error = answer.empty() ? "no answer" : answer.substr(0, answer.find('\r'));
      } else {
        o.Error = "dial: " + err;
      }
      o.End = Clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      outcomes_.push_back(std::move(o));
    }
  }

  std::string request_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

class ScaleOutTest : public testing::Test {
 protected:
  void SetUp() override {
    if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
    ASSERT_TRUE(std::filesystem::exists(kBalancerBin)) << kBalancerBin << " (scripts/setup)";
  }

  // Instance a relays from 127.0.0.2, b from 127.0.0.3; each keeps its port over restarts.
  std::unique_ptr<Proxy> start(int port, const std::string& source) {
    Proxy::Options o;
    o.Port = port;
    o.Args = {"-upstream-port", std::to_string(origin_.Port()), "-upstream-bind", source};
    std::string err;
    auto p = Proxy::Start(o, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }

  // Waits until the origin has seen a request relayed from source after the first `after`
  // requests: the instance with that source address takes traffic.
  bool servedFrom(const std::string& source, size_t after, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      std::vector<Received> seen = origin_.Requests();
      for (size_t i = after; i < seen.size(); ++i) {
        if (seen[i].Peer == source) return true;
      }
    }
    return false;
  }

  Origin origin_{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  TempDir dir_;
};

TEST_F(ScaleOutTest, RollingStopAndCrashBehindTcpBalancer) {
  const int port_a = FreePort(), port_b = FreePort(), port_lb = FreePort();
  auto a = start(port_a, "127.0.0.2");
  auto b = start(port_b, "127.0.0.3");
  ASSERT_TRUE(a && b);

  const std::string config = dir_.Path() + "/balancer.cfg";
  std::ofstream(config) << BalancerConfig(port_lb, port_a, port_b);
  std::string err;
  auto lb = Process::Spawn(kBalancerBin, {"haproxy", "-db", "-f", config}, CleanEnv(), &err);
  ASSERT_NE(lb, nullptr) << err;
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    listening = TLSClient::Dial(port_lb, {"http/1.1"}, &err, 2s) != nullptr;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening) << err << "\n" << lb->Stderr();

  const std::string request = "GET " + origin_.URL() + "/page HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(origin_.Port()) + "\r\n" + a->AuthLine() +
                              "Connection: close\r\n\r\n";
  Load load(port_lb, request, 4);
  ASSERT_TRUE(servedFrom("127.0.0.2", 0, 10s) && servedFrom("127.0.0.3", 0, 10s))
      << "both instances take traffic\n"
      << lb->Stderr();

  // One instance leaves (stop does it, with SIGTERM or SIGKILL), traffic goes on through the
  // other, and the instance comes back on its port and takes traffic again. When stop began
  // and returned.
  auto outage = [&](std::unique_ptr<Proxy>& inst, int port, const std::string& own,
                    const std::string& other, const std::function<void(Proxy&)>& stop) {
    std::this_thread::sleep_for(500ms);
    const auto began = Clock::now();
    stop(*inst);
    const auto ended = Clock::now();
    EXPECT_TRUE(servedFrom(other, origin_.Requests().size(), 5s))
        << "traffic goes on while " << own << " is down";
    std::this_thread::sleep_for(500ms);
    inst = start(port, own);
    if (inst) {
      EXPECT_TRUE(servedFrom(own, origin_.Requests().size(), 10s))
          << own << " rejoins after its restart";
    }
    return std::pair{began, ended};
  };
  // A rolling restart of a, then a crash of b: only what b had in flight may fail.
  const auto [term, termed] = outage(a, port_a, "127.0.0.2", "127.0.0.3",
                                     [](Proxy& p) { EXPECT_EQ(p.Stop(), 0) << p.Stderr(); });
  ASSERT_TRUE(a);
  const auto [kill, killed] =
      outage(b, port_b, "127.0.0.3", "127.0.0.2", [](Proxy& p) { p.Kill(); });
  ASSERT_TRUE(b);
  std::this_thread::sleep_for(500ms);

  std::vector<Outcome> outcomes = load.Finish();
  std::map<std::string, int> by_instance;
  for (const Received& r : origin_.Requests()) ++by_instance[r.Peer];
  int failed = 0, in_flight_at_kill = 0, after_term = 0, reset_at_close = 0;
  for (const Outcome& o : outcomes) {
    if (o.Start >= term) ++after_term;
    if (o.Ok) continue;
    ++failed;
    if (o.Start <= killed && o.End >= kill) {
      ++in_flight_at_kill;
    } else if (o.Start >= term && o.Start <= termed && o.Error.rfind("dial: ", 0) == 0) {
      // The balancer had connected in the instant between the stopping instance's last
      // accept and the close of its socket, which the kernel resets: the request was never
      // sent. A heavily loaded machine shows it about once in twenty runs.
      ++reset_at_close;
    } else {
      ADD_FAILURE() << "request failed outside the crash, "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(o.Start - term).count()
                    << " ms after the SIGTERM: " << o.Error;
    }
  }
  EXPECT_LE(in_flight_at_kill, 4) << "at most one request per client was in flight on b";
  EXPECT_LE(reset_at_close, 1) << "connections reset by the close of a's socket";
  EXPECT_GT(after_term, 0);
  std::cout << "requests sent " << outcomes.size() << ", failed " << failed
            << " (in flight on b at its SIGKILL: " << in_flight_at_kill
            << ", reset as a closed its socket: " << reset_at_close << "); relayed by a "
            << by_instance["127.0.0.2"] << ", by b " << by_instance["127.0.0.3"] << "\n";
  a->Stop();
  b->Stop();
}

}  // namespace
}  // namespace kelp::e2e
