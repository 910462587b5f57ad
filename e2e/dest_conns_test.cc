// The limit of connections per destination (KELP_PROXY_DEST_CONNS) against the model of a
// switch's web server: one request at a time, a listen queue of 4, "Connection: close" after
// every answer. A burst of requests must reach it through at most the limit's connections,
// in arrival order, without anyone waiting on another destination.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/device.h"
#include "e2e/h2client.h"
#include "e2e/harness.h"

namespace kelp::e2e {
namespace {

class DestConnsTest : public testing::Test {
 protected:
  // The proxy with the limit, permitting the port of dev (and of devices on the same port).
  void startProxy(const Device& dev, int limit) {
    ASSERT_NE(dev.Port(), 0) << "device did not listen";
    Proxy::Options opts;
    opts.Args = {"-upstream-port", std::to_string(dev.Port())};
    opts.Env = {"KELP_PROXY_DEST_CONNS=" + std::to_string(limit)};
    std::string err;
    proxy_ = Proxy::Start(opts, &err);
    ASSERT_TRUE(proxy_) << err;
  }
  void TearDown() override {
    if (proxy_) {
      EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
    }
  }

  // A browser's request through the proxy: origin-form path, the device as authority.
  H2Fields get(const Device& d, const std::string& path) const {
    return {{":method", "GET"},
            {":scheme", "http"},
            {":authority", d.Authority()},
            {":path", path},
            {"proxy-authorization",
             "Basic " + Base64(proxy_->Opts().User + ":" + proxy_->Opts().Pass)}};
  }
  std::unique_ptr<H2Client> h2() {
    std::string err;
    auto c = H2Client::Dial(proxy_->Port(), &err);
    EXPECT_TRUE(c && c->Start()) << err;
    return c;
  }

  std::unique_ptr<Proxy> proxy_;
};

Device::Options quickDevice() {
  Device::Options o;
  o.PerAnswer = std::chrono::milliseconds(2);
  return o;
}

TEST_F(DestConnsTest, Http2StreamsBeyondTheLimitAllGetAnswers) {
  Device dev(quickDevice());
  ASSERT_NO_FATAL_FAILURE(startProxy(dev, 6));
  auto c = h2();
  ASSERT_TRUE(c);
  constexpr int kTotal = 400;
  constexpr int kInFlight = 40;
  std::set<int32_t> open;
  int sent = 0;
  int ok = 0;
  std::map<int, int> statuses;  // status -> count, for the failure message
  while (sent < kTotal || !open.empty()) {
    while (sent < kTotal && static_cast<int>(open.size()) < kInFlight) {
      open.insert(c->Submit(get(dev, "/s/5000?n=" + std::to_string(sent++))));
    }
    ASSERT_TRUE(c->RunUntil(
        [&] {
          for (int32_t id : open) {
            if (c->Stream(id).Closed) return true;
          }
          return false;
        },
        std::chrono::seconds(30)))
        << ok << " answers so far";
    for (auto it = open.begin(); it != open.end();) {
      const H2Stream& s = c->Stream(*it);
      if (!s.Closed) {
        ++it;
        continue;
      }
      ++statuses[s.Status];
      if (s.Status == 200 && s.Body.size() == 5000) ++ok;
      it = open.erase(it);
    }
  }
  EXPECT_EQ(ok, kTotal) << "statuses: " << testing::PrintToString(statuses);
  EXPECT_EQ(dev.Answered().size(), static_cast<std::size_t>(kTotal));
  EXPECT_LE(dev.PeakConnections(), 6);
}

TEST_F(DestConnsTest, Http1ClientsShareTheLimit) {
  Device dev(quickDevice());
  ASSERT_NO_FATAL_FAILURE(startProxy(dev, 6));
  constexpr int kClients = 16;
  constexpr int kEach = 10;
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // The device's "Connection: close" reaches the client, which then dials again.
      for (int k = 0; k < kEach; ++k) {
        std::string err;
        auto conn = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
        if (!conn) {
          faults[i] = "dial: " + err;
          return;
        }
        conn->Send("GET http://" + dev.Authority() + "/s/100 HTTP/1.1\r\nHost: x\r\n" +
                   proxy_->AuthLine() + "\r\n");
        const std::string answer = conn->ReadResponse();
        if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || BodyOf(answer).size() != 100) {
          faults[i] = "request " + std::to_string(k) + ": " + answer.substr(0, 200);
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(faults[i], "") << "client " << i;
  EXPECT_EQ(dev.Answered().size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_LE(dev.PeakConnections(), 6);
}

TEST_F(DestConnsTest, WaitingRequestWhoseStreamIsResetNeverReachesTheDevice) {
  Device::Options o;
  o.PerAnswer = std::chrono::milliseconds(300);
  Device dev(o);
  ASSERT_NO_FATAL_FAILURE(startProxy(dev, 1));
  auto c = h2();
  ASSERT_TRUE(c);
  const int32_t first = c->Submit(get(dev, "/s/10?first"));
  ASSERT_TRUE(c->RunUntil([&] { return dev.Requests() == 1; }));
  const int32_t gone = c->Submit(get(dev, "/s/10?gone"));
  const int32_t next = c->Submit(get(dev, "/s/10?next"));
  // Let both reach the proxy and queue behind the first, then the client gives up on one.
  c->RunUntil([] { return false; }, std::chrono::milliseconds(100));
  c->Reset(gone, NGHTTP2_CANCEL);
  EXPECT_EQ(c->Await(first).Status, 200);
  EXPECT_EQ(c->Await(next).Status, 200);
  EXPECT_TRUE(c->Stream(gone).Closed);
  EXPECT_EQ(dev.Answered(), (std::vector<std::string>{"/s/10?first", "/s/10?next"}));

  // The one that left kept nothing: the single place still serves two more, one at a time.
  const int32_t a = c->Submit(get(dev, "/s/10?a"));
  const int32_t b = c->Submit(get(dev, "/s/10?b"));
  EXPECT_EQ(c->Await(a).Status, 200);
  EXPECT_EQ(c->Await(b).Status, 200);
  EXPECT_EQ(dev.Answered().size(), 4u);
  EXPECT_EQ(dev.PeakConnections(), 1);
}

TEST_F(DestConnsTest, DestinationAtItsLimitDoesNotHoldUpAnother) {
  Device::Options slow_opts;
  slow_opts.PerAnswer = std::chrono::milliseconds(400);
  Device slow(slow_opts);
  Device::Options quick_opts = quickDevice();
  quick_opts.Addr = "127.0.0.2";  // the same permitted port on another address
  quick_opts.Port = slow.Port();
  Device quick(quick_opts);
  ASSERT_NE(quick.Port(), 0) << "127.0.0.2:" << slow.Port() << " taken";
  ASSERT_NO_FATAL_FAILURE(startProxy(slow, 1));
  auto c = h2();
  ASSERT_TRUE(c);
  std::vector<int32_t> slow_ids, quick_ids;
  for (int i = 0; i < 4; ++i) slow_ids.push_back(c->Submit(get(slow, "/s/10?" + std::to_string(i))));
  for (int i = 0; i < 10; ++i) {
    quick_ids.push_back(c->Submit(get(quick, "/s/10?" + std::to_string(i))));
  }
  for (int32_t id : quick_ids) EXPECT_EQ(c->Await(id).Status, 200);
  // All of the quick one's answers came while the slow one still had its queue.
  EXPECT_LT(slow.Answered().size(), 4u);
  for (int32_t id : slow_ids) EXPECT_EQ(c->Await(id).Status, 200);
  EXPECT_EQ(slow.PeakConnections(), 1);
  EXPECT_EQ(quick.PeakConnections(), 1);
}

}  // namespace
}  // namespace kelp::e2e
