// Several clients at once against the binary with its io threads: each must get exactly its own
// answers while connections to the one destination pass between them through the pool. Under
// scripts/test --tsan this is the test that makes the io threads meet.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/h2client.h"
#include "e2e/harness.h"

namespace kelp::e2e {
namespace {

// The body the destination sends for /n: its own number, padded to a size that depends on it,
// large for some so that answers overlap on the wire.
std::string bodyFor(int n) {
  std::string b = "answer " + std::to_string(n) + "\n";
  std::size_t size = n % 5 == 0 ? 200000 : 100 + static_cast<std::size_t>(n) * 37;
  while (b.size() < size) b.push_back(static_cast<char>('a' + (b.size() + n) % 26));
  return b;
}

int numberOf(const Received& r) {
  const std::size_t sp = r.Head.find(" /");
  return sp == std::string::npos ? -1 : std::atoi(r.Head.c_str() + sp + 2);
}

class ConcurrencyTest : public testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<Origin>([](const Received& r) {
      const std::string body = bodyFor(numberOf(r));
      // Chunked and sized answers both, so both body readers return connections to the pool.
      if (numberOf(r) % 2 == 0) {
        return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body};
      }
      char size[16];
      std::snprintf(size, sizeof size, "%zx", body.size());
      return Origin::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"};
    });
    Proxy::Options opts;
    opts.Args = {"-upstream-port", std::to_string(origin_->Port())};
    std::string err;
    proxy_ = Proxy::Start(opts, &err);
    ASSERT_TRUE(proxy_) << err;
  }

  void TearDown() override {
    if (proxy_) {
      EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
    }
  }

  std::string target(int n) const { return origin_->URL() + "/" + std::to_string(n); }

  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(ConcurrencyTest, ClientsAtOnceGetTheirOwnAnswers) {
  constexpr int kHTTP1Clients = 4;
  constexpr int kHTTP2Clients = 2;
  constexpr int kEach = 15;  // requests per client
  std::vector<std::string> faults(kHTTP1Clients + kHTTP2Clients);
  std::vector<std::thread> clients;

  for (int c = 0; c < kHTTP1Clients; ++c) {
    clients.emplace_back([&, c] {
      std::string err;
      auto conn = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
      if (!conn) {
        faults[c] = "dial: " + err;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        const int n = c * kEach + i;
        conn->Send("GET " + target(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + proxy_->AuthLine() +
                   "\r\n");
        const std::string answer = conn->ReadResponse();
        const bool chunked = answer.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
        const std::string body = chunked ? Dechunk(BodyOf(answer)) : BodyOf(answer);
        if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || body != bodyFor(n)) {
          faults[c] = "request " + std::to_string(n) + ": " + answer.substr(0, 200);
          return;
        }
      }
    });
  }
  for (int c = kHTTP1Clients; c < kHTTP1Clients + kHTTP2Clients; ++c) {
    clients.emplace_back([&, c] {
      std::string err;
      auto h2 = H2Client::Dial(proxy_->Port(), &err);
      if (!h2 || !h2->Start()) {
        faults[c] = "dial: " + err;
        return;
      }
      std::vector<std::pair<int, int32_t>> ids;
      for (int i = 0; i < kEach; ++i) {
        const int n = c * kEach + i;
        H2Fields f = {{":method", "GET"},
                      {":scheme", "http"},
                      {":authority", "127.0.0.1:" + std::to_string(origin_->Port())},
                      {":path", "/" + std::to_string(n)},
                      {"proxy-authorization",
                       "Basic " + Base64(proxy_->Opts().User + ":" + proxy_->Opts().Pass)}};
        ids.emplace_back(n, h2->Submit(f));
      }
      for (const auto& [n, id] : ids) {
        const H2Stream& s = h2->Await(id, std::chrono::seconds(30));
        if (s.Status != 200 || s.Body != bodyFor(n)) {
          faults[c] = "stream for " + std::to_string(n) + ": status " + std::to_string(s.Status) +
                      ", " + std::to_string(s.Body.size()) + " bytes";
          return;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();

  for (std::size_t c = 0; c < faults.size(); ++c) EXPECT_EQ(faults[c], "") << "client " << c;
  EXPECT_EQ(origin_->Requests().size(),
            static_cast<std::size_t>((kHTTP1Clients + kHTTP2Clients) * kEach));
}

}  // namespace
}  // namespace kelp::e2e
