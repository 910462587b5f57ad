#include "platform/metrics/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace kelp::metrics {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client with a read limit.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything until the peer closes, or until limit passes without a byte.
  std::string ReadAll(std::chrono::milliseconds limit = 3s) {
    std::string out;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool Closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

class ListenerTest : public testing::Test {
 protected:
  void start(ListenerSettings s = {}) {
    l_ = std::make_unique<Listener>([] { return std::string("kelp_up 1\n"); },
                                    [this] { return ready_.load(); }, s);
    ASSERT_FALSE(l_->Start("127.0.0.1:0"));
    ASSERT_NE(l_->Port(), 0);
  }
  std::atomic<bool> ready_{false};
  std::unique_ptr<Listener> l_;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(ListenerTest, Paths) {
  start();
  struct Case {
    std::string req;
    std::string status;
    std::string body;  // expected to end the answer
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\nkelp_up 1\n"},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "kelp_up 1\n"},  // query ignored
      {"HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: 10\r\nConnection: close\r\n\r\n"},
      {"GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\nok\n"},
      {"GET /readyz HTTP/1.0\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "not ready\n"},
      {"GET /metrics/ HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"DELETE /healthz HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.substr(0, 40));
    Client cl(l_->Port());
    ASSERT_TRUE(cl.Send(c.req));
    const std::string got = cl.ReadAll();
    EXPECT_EQ(statusLine(got), c.status);
    EXPECT_TRUE(got.size() >= c.body.size() &&
                got.compare(got.size() - c.body.size(), c.body.size(), c.body) == 0)
        << got;
    EXPECT_TRUE(cl.Closed());
  }
  ready_ = true;
  Client cl(l_->Port());
  ASSERT_TRUE(cl.Send("GET /readyz HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(statusLine(cl.ReadAll()), "HTTP/1.1 200 OK");
}

// Requests sent together are answered one after the other on the kept connection.
TEST_F(ListenerTest, OneRequestAtATime) {
  start();
  Client cl(l_->Port());
  ASSERT_TRUE(cl.Send("GET /healthz HTTP/1.1\r\n\r\nHEAD /metrics HTTP/1.1\r\n\r\n"
                      "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const std::string got = cl.ReadAll();
  const std::string want =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nok\n"
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: 10\r\n\r\n"
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "10\r\nConnection: close\r\n\r\nnot found\n";
  EXPECT_EQ(got, want);
  EXPECT_TRUE(cl.Closed());
}

// A connection without a whole head is closed after the head time. With the limit of
// connections reached, a new one takes the place of the oldest still waiting for its head.
TEST_F(ListenerTest, SlowAndExcessConnections) {
  ListenerSettings s;
  s.HeadTime = 1500ms;
  s.MaxConns = 4;
  start(s);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(l_->Port()));
    ASSERT_TRUE(held.back()->Send("GET /metrics HTTP/1.1\r\n"));
    std::this_thread::sleep_for(20ms);  // accepted in this order
  }
  const auto start = std::chrono::steady_clock::now();
  Client scraper(l_->Port());
  ASSERT_TRUE(scraper.Send("GET /healthz HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(statusLine(scraper.ReadAll()), "HTTP/1.1 200 OK");
  EXPECT_EQ(held[0]->ReadAll(1s), "");
  EXPECT_TRUE(held[0]->Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // well before the head time
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->ReadAll(3s), "");
    EXPECT_TRUE(held[i]->Closed());
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ListenerTest, AddressInUse) {
  start();
  Listener second([] { return std::string(); }, [] { return true; });
  Error err = second.Start("127.0.0.1:" + std::to_string(l_->Port()));
  EXPECT_EQ(err.Message(),
            "listen tcp 127.0.0.1:" + std::to_string(l_->Port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace kelp::metrics
