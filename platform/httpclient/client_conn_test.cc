// Connection handling of the client: pool, repeats, time limit, cancellation, source address.

#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/httpclient/client.h"
#include "platform/httpclient/testorigin.h"
#include "platform/util/async_testing.h"

namespace kelp::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::DoAndRead;
using testing::MustRequest;
using testing::Origin;
using testing::Peer;
using testing::RunIo;
using testing::TextBody;

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Answers every request on every connection with answer, keeping connections open.
Origin::Script serveAll(std::string answer) {
  return [answer](Peer& p) {
    while (!p.ReadRequest().empty()) {
      if (!p.Send(answer)) return;
    }
  };
}

ClientSettings limited(Clock::duration timeout) {
  ClientSettings s;
  s.Timeout = timeout;
  return s;
}

// A listener whose backlog is full, so that connecting to it never completes.
class Unreachable {
 public:
  Unreachable() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), len);  // takes the one backlog place
  }
  ~Unreachable() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_, filler_;
  uint16_t port_;
};

class ClientConnTest : public ::testing::Test {
 protected:
  testing::Exchange run(Client& c, OutgoingRequest req) {
    return RunIo(io_, DoAndRead(c, std::move(req)));
  }
  asio::io_context io_;
};

TEST_F(ClientConnTest, ConnectionReuse) {
  struct Case {
    std::string_view name;
    std::string answer;
    bool read_body;
    bool reused;
  };
  const Case cases[] = {
      {"declared length read to its end", kOK, true, true},
      {"chunked read to its end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nT: 1\r\n\r\n",
       true, true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", true, true},
      {"body closed before its end", kOK, false, false},
      {"destination says close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2"
       "\r\n\r\nok",
       true, false},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
       false},
      {"HTTP/1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
       "Content-Length: 2\r\n\r\nok",
       true, true},
      {"more bytes than declared", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", true,
       false},
      {"framed both ways: chunked wins, the connection is not trusted again",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Origin origin(serveAll(c.answer));
    Client client(ClientSettings{});
    for (int i = 0; i < 3; ++i) {
      auto resp = RunIo(io_, client.Do(MustRequest("GET", origin.Base() + "/")));
      ASSERT_TRUE(resp.Ok()) << resp.Err().Message();
      if (c.read_body) {
        auto body = RunIo(io_, testing::ReadBody(resp->Body));
        EXPECT_FALSE(body.Err) << body.Err.message();
      }
      resp->Body->Close();
    }
    EXPECT_EQ(origin.Accepted(), c.reused ? 1 : 3);
  }
}

TEST_F(ClientConnTest, IdleLimitPerDestination) {
  // Requests are answered in groups of three, each held until all three have arrived, so
  // every group needs three connections at once; afterwards only two may stay idle.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> closed_by_client{0};
  Origin origin([&](Peer& p) {
    for (;;) {
      if (p.ReadRequest().empty()) {
        if (p.Eof()) ++closed_by_client;
        return;
      }
      {
        std::unique_lock lock(mu);
        const int group_end = (arrived / 3 + 1) * 3;
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return arrived >= group_end; });
      }
      if (!p.Send(kOK)) return;
    }
  });
  Client client(ClientSettings{});
  auto three = [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, DoAndRead(client, MustRequest("GET", origin.Base() + "/")),
                            asio::use_awaitable);
    auto b = asio::co_spawn(ex, DoAndRead(client, MustRequest("GET", origin.Base() + "/")),
                            asio::use_awaitable);
    auto c = asio::co_spawn(ex, DoAndRead(client, MustRequest("GET", origin.Base() + "/")),
                            asio::use_awaitable);
    auto [x, y, z] = co_await (std::move(a) && std::move(b) && std::move(c));
    co_return int(x.Body.Data == "ok") + int(y.Body.Data == "ok") + int(z.Body.Data == "ok");
  };
  EXPECT_EQ(RunIo(io_, three()), 3);
  EXPECT_EQ(origin.Accepted(), 3);
  // Two pooled connections serve two of the next three; the third needs a new one.
  EXPECT_EQ(RunIo(io_, three()), 3);
  EXPECT_EQ(origin.Accepted(), 4);
  for (int i = 0; i < 100 && closed_by_client < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closed_by_client, 2);  // one surplus connection after each round
}

TEST_F(ClientConnTest, RepeatOnReusedConnection) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    int64_t length;
    bool repeated;
  };
  const Case cases[] = {
      {"GET", {}, 0, true},
      {"HEAD", {}, 0, true},
      {"OPTIONS", {}, 0, true},
      {"TRACE", {}, 0, true},
      {"POST", {}, 0, false},
      {"DELETE", {}, 0, false},
      {"POST", {{"Idempotency-Key", "k1"}}, 0, true},
      {"PATCH", {{"X-Idempotency-Key", "k2"}}, 0, true},
      {"PUT", {{"Idempotency-Key", "k3"}}, 4, false},  // a request with a body never is
      {"GET", {}, -1, false},                          // nor one whose body is sent chunked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.fields.empty() ? "" : " " + c.fields[0].first) + " length " +
                 std::to_string(c.length));
    // The first connection answers one request, then takes the next and closes unanswered.
    Origin origin([&](Peer& p) {
      if (p.Index == 0) {
        if (p.ReadRequest().empty()) return;
        p.Send(kOK);
        p.ReadRequest();
        return;
      }
      serveAll(kOK)(p);
    });
    Client client(ClientSettings{});
    auto first = run(client, MustRequest("GET", origin.Base() + "/warm"));
    ASSERT_TRUE(first.Resp.Ok()) << first.Resp.Err().Message();
    auto body = std::make_shared<TextBody>(c.length != 0 ? "data" : "");
    auto req = MustRequest(c.method, origin.Base() + "/again", body, c.length);
    for (const auto& [k, v] : c.fields) req.Headers.Add(k, v);
    auto x = run(client, std::move(req));
    EXPECT_EQ(x.Resp.Ok(), c.repeated) << (x.Resp.Ok() ? "" : x.Resp.Err().Message());
    if (!c.repeated) {
      EXPECT_EQ(x.Resp.Err().Message(),
                testing::MethodWord(c.method) + " \"" + origin.Base() + "/again\": EOF");
    }
    EXPECT_EQ(origin.Accepted(), c.repeated ? 2 : 1);
  }
}

TEST_F(ClientConnTest, FreshConnectionIsNeverRepeated) {
  Origin origin([](Peer& p) { p.ReadRequest(); });  // closes every connection unanswered
  Client client(ClientSettings{});
  auto x = run(client, MustRequest("GET", origin.Base() + "/"));
  ASSERT_FALSE(x.Resp.Ok());
  EXPECT_EQ(x.Resp.Err().Message(), "Get \"" + origin.Base() + "/\": EOF");
  EXPECT_EQ(origin.Accepted(), 1);
}

TEST_F(ClientConnTest, StalePooledConnectionIsSkipped) {
  // The destination closes each connection after one answer; the next exchange must notice
  // before using it, whatever its method.
  std::atomic<int> closed{0};
  Origin origin([&](Peer& p) {
    if (!p.ReadRequest().empty()) p.Send(kOK);
    ::shutdown(p.Fd, SHUT_RDWR);
    ++closed;
  });
  Client client(ClientSettings{});
  int round = 0;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto x = run(client, MustRequest(method, origin.Base() + "/"));
    ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
    EXPECT_EQ(x.Body.Data, "ok");
    ++round;
    for (int i = 0; i < 500 && closed < round; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(origin.Accepted(), 3);
}

TEST_F(ClientConnTest, TimeLimitTexts) {
  const std::string awaiting =
      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  {
    SCOPED_TRACE("no answer");
    Origin origin([](Peer& p) {
      p.ReadRequest();
      p.WaitClosed();
    });
    Client client(limited(300ms));
    auto x = run(client, MustRequest("GET", origin.Base() + "/slow"));
    ASSERT_FALSE(x.Resp.Ok());
    EXPECT_EQ(x.Resp.Err().Message(), "Get \"" + origin.Base() + "/slow\": " + awaiting);
  }
  {
    SCOPED_TRACE("connection set-up never completes");
    Unreachable dest;
    Client client(limited(300ms));
    auto x = run(client, MustRequest("GET", dest.Base() + "/"));
    ASSERT_FALSE(x.Resp.Ok());
    EXPECT_EQ(x.Resp.Err().Message(), "Get \"" + dest.Base() + "/\": " + awaiting);
  }
  {
    SCOPED_TRACE("request body never ends");
    Origin origin([](Peer& p) { p.WaitClosed(); });
    Client client(limited(300ms));
    auto body = std::make_shared<TextBody>("abc", 1, 10s);
    auto x = run(client, MustRequest("POST", origin.Base() + "/", body, 3));
    ASSERT_FALSE(x.Resp.Ok());
    EXPECT_EQ(x.Resp.Err().Message(), "Post \"" + origin.Base() + "/\": " + awaiting);
    EXPECT_TRUE(body->closed);
  }
  {
    SCOPED_TRACE("body stalls after the header");
    Origin origin([](Peer& p) {
      p.ReadRequest();
      p.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
      p.WaitClosed();
    });
    Client client(limited(500ms));
    auto x = run(client, MustRequest("GET", origin.Base() + "/"));
    ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
    EXPECT_EQ(x.Body.Data, "hello");
    EXPECT_EQ(x.Body.Err.message(),
              "context deadline exceeded "
              "(Client.Timeout or context cancellation while reading body)");
  }
  for (auto limit : {Clock::duration(0), Clock::duration(-1)}) {
    SCOPED_TRACE("zero or negative limit: none");
    Origin origin([](Peer& p) {
      p.ReadRequest();
      std::this_thread::sleep_for(300ms);
      p.Send(kOK);
    });
    Client client(limited(limit));
    auto x = run(client, MustRequest("GET", origin.Base() + "/"));
    ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
    EXPECT_EQ(x.Body.Data, "ok");
  }
}

// The two ways an exchange is cancelled: Do spawned with sig bound to it (its own coroutine's
// cancellation), or Do given sig's slot and awaited in the caller's coroutine.
enum class Way { kSpawned, kGivenSlot };

asio::awaitable<Result<Response>> doBound(Client& client, OutgoingRequest req,
                                          asio::cancellation_signal& sig, Way way) {
  if (way == Way::kGivenSlot) co_return co_await client.Do(std::move(req), sig.slot());
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, client.Do(std::move(req)),
                                    asio::bind_cancellation_slot(sig.slot(), asio::use_awaitable));
}

// Runs Do bound to sig, which a timer emits after `after`.
asio::awaitable<Result<Response>> doCancelled(Client& client, OutgoingRequest req,
                                              asio::cancellation_signal& sig,
                                              std::chrono::milliseconds after, Way way) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  timer.async_wait([&sig](std::error_code) { sig.emit(asio::cancellation_type::terminal); });
  co_return co_await doBound(client, std::move(req), sig, way);
}

TEST_F(ClientConnTest, CancellationBeforeTheAnswer) {
  Unreachable unreachable;
  Origin silent([](Peer& p) {
    p.ReadRequest();
    p.WaitClosed();
  });
  Origin stalled_upload([](Peer& p) { p.WaitClosed(); });
  struct Case {
    std::string_view name;
    std::string base;
    int64_t length;
    std::chrono::milliseconds body_delay;
  };
  const Case cases[] = {
      {"during connection set-up", unreachable.Base(), 0, 0ms},
      {"while awaiting the header", silent.Base(), 0, 0ms},
      {"while reading the request body", stalled_upload.Base(), 3, 10s},
      {"while waiting for a first body byte", silent.Base(), -1, 10s},
  };
  for (const Case& c : cases) {
    for (auto limit : {Clock::duration(0), Clock::duration(30s)}) {  // without and with a race
      for (Way way : {Way::kSpawned, Way::kGivenSlot}) {
        SCOPED_TRACE(std::string(c.name) + (limit.count() ? ", with a time limit" : "") +
                     (way == Way::kGivenSlot ? ", slot given" : ", spawned"));
        Client client(limited(limit));
        auto body = std::make_shared<TextBody>("abc", 1, c.body_delay);
        auto method = c.length < 0 ? "GET" : "POST";
        asio::cancellation_signal sig;
        auto resp = RunIo(io_, doCancelled(client, MustRequest(method, c.base + "/c", body, c.length),
                                           sig, 100ms, way));
        ASSERT_FALSE(resp.Ok());
        EXPECT_EQ(resp.Err().Message(),
                  testing::MethodWord(method) + " \"" + c.base + "/c\": context canceled");
        EXPECT_TRUE(body->closed);
        EXPECT_EQ(body->pending, 0);  // no read of the body outlives the exchange
        sig.emit(asio::cancellation_type::terminal);  // a late signal finds nothing to abort
      }
    }
  }
}

TEST_F(ClientConnTest, GivenSlotLeavesTheCallersCancellationAlone) {
  // Only a terminal emission cancels (a partial one arrives while the answer is awaited), and
  // after the exchange the caller's coroutine treats its own cancellation as before.
  Origin origin([](Peer& p) {
    p.ReadRequest();
    std::this_thread::sleep_for(200ms);
    p.Send(kOK);
  });
  Client client(limited(30s));
  asio::cancellation_signal sig;
  auto scenario = [&]() -> asio::awaitable<std::pair<std::string, bool>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    timer.async_wait([&sig](std::error_code) { sig.emit(asio::cancellation_type::partial); });
    auto resp = co_await client.Do(MustRequest("GET", origin.Base() + "/"), sig.slot());
    std::string got = resp.Ok() ? "" : resp.Err().Message();
    if (resp.Ok()) got = (co_await testing::ReadBody(resp->Body)).Data;
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_return std::pair{got, throws};
  };
  auto [got, throws] = RunIo(io_, scenario());
  EXPECT_EQ(got, "ok");
  EXPECT_TRUE(throws);
}

TEST_F(ClientConnTest, CancellationThroughARace) {
  // The exchange loses a race against a timer: it must end promptly, or the race never does.
  Unreachable unreachable;
  Client client(limited(0s));
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await (asio::co_spawn(ex, client.Do(MustRequest("GET", unreachable.Base())),
                                      asio::use_awaitable) ||
                       sleepFor(100ms));
    co_return r.index();
  };
  EXPECT_EQ(RunIo(io_, race()), 1u);
}

class ClientConnCancelTest : public ClientConnTest, public ::testing::WithParamInterface<Way> {};

TEST_P(ClientConnCancelTest, CancellationWhileReadingTheBody) {
  std::atomic<bool> saw_close{false};
  Origin origin([&](Peer& p) {
    p.ReadRequest();
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    saw_close = p.WaitClosed();
  });
  Client client(limited(0s));
  asio::cancellation_signal sig;
  auto req = MustRequest("GET", origin.Base() + "/");
  req.Cancel = sig.slot();
  auto scenario = [&]() -> asio::awaitable<testing::ReadAll> {
    auto resp = co_await doBound(client, std::move(req), sig, GetParam());
    if (!resp.Ok()) co_return testing::ReadAll{resp.Err().Message(), {}};
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    timer.async_wait([&sig](std::error_code) { sig.emit(asio::cancellation_type::terminal); });
    co_return co_await testing::ReadBody(resp->Body);
  };
  auto got = RunIo(io_, scenario());
  EXPECT_EQ(got.Data, "hello");
  EXPECT_EQ(got.Err.message(),
            "context canceled (Client.Timeout or context cancellation while reading body)");
  for (int i = 0; i < 100 && !saw_close; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(saw_close);                       // the connection was closed, not kept
  sig.emit(asio::cancellation_type::terminal);  // a late signal finds nothing to abort
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientConnCancelTest, ::testing::Values(Way::kSpawned, Way::kGivenSlot),
                         [](const ::testing::TestParamInfo<Way>& i) {
                           return i.param == Way::kSpawned ? "Spawned" : "GivenSlot";
                         });

// With one connection per destination allowed and that one held by an unread answer, a second
// exchange waits: its time limit, its cancellation (both ways) and the held connection's close
// end the wait, and only the last reaches the destination.
TEST_F(ClientConnTest, WaitAtTheConnectionLimit) {
  std::atomic<int> connections{0};
  Origin origin([&](Peer& p) {
    ++connections;
    if (p.Index > 0) return serveAll(kOK)(p);
    p.ReadRequest();
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    p.WaitClosed();
  });
  ClientSettings settings = limited(400ms);
  settings.MaxConnsPerHost = 1;
  Client client(settings);
  const std::string url = origin.Base() + "/w";
  auto held = RunIo(io_, client.Do(MustRequest("GET", url)));
  ASSERT_TRUE(held.Ok()) << held.Err().Message();

  auto waited = RunIo(io_, client.Do(MustRequest("GET", url)));
  ASSERT_FALSE(waited.Ok());
  EXPECT_EQ(waited.Err().Message(),
            "Get \"" + url +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  for (Way way : {Way::kSpawned, Way::kGivenSlot}) {
    SCOPED_TRACE(way == Way::kGivenSlot ? "slot given" : "spawned");
    asio::cancellation_signal sig;
    auto left = RunIo(io_, doCancelled(client, MustRequest("GET", url), sig, 100ms, way));
    ASSERT_FALSE(left.Ok());
    EXPECT_EQ(left.Err().Message(), "Get \"" + url + "\": context canceled");
  }
  EXPECT_EQ(connections, 1);

  // Closing the held answer early closes its connection, which lets the next exchange dial.
  held->Body->Close();
  auto next = RunIo(io_, DoAndRead(client, MustRequest("GET", url)));
  ASSERT_TRUE(next.Resp.Ok()) << next.Resp.Err().Message();
  EXPECT_EQ(next.Body.Data, "ok");
  EXPECT_EQ(connections, 2);
}

TEST_F(ClientConnTest, SourceAddress) {
  struct Case {
    std::string source, dest;
    std::string err;          // cause of the failure; empty when it connects
    std::string remote = "";  // source address the destination sees
  };
  const Case cases[] = {
      {"::1", "127.0.0.1", "dial tcp: address [::1]:0: no suitable address found"},
      {"127.0.0.1", "::1", "dial tcp: address 127.0.0.1:0: no suitable address found"},
      {"::ffff:127.0.0.1", "::1", "dial tcp: address 127.0.0.1:0: no suitable address found"},
      {"::", "127.0.0.1", "", "127.0.0.1"},
      {"0.0.0.0", "::1", "", "::1"},
      {"127.0.0.2", "127.0.0.1", "", "127.0.0.2"},
      {"::ffff:127.0.0.3", "127.0.0.1", "", "127.0.0.3"},
      {"::1", "::1", "", "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " to " + c.dest);
    std::mutex mu;
    std::string remote;
    Origin origin(
        [&](Peer& p) {
          {
            std::lock_guard lock(mu);
            remote = p.RemoteIP;
          }
          serveAll(kOK)(p);
        },
        c.dest);
    ClientSettings settings;
    settings.SourceAddr = asio::ip::make_address(c.source);
    Client client(settings);
    auto x = run(client, MustRequest("GET", origin.Base() + "/s"));
    if (!c.err.empty()) {
      ASSERT_FALSE(x.Resp.Ok());
      EXPECT_EQ(x.Resp.Err().Message(), "Get \"" + origin.Base() + "/s\": " + c.err);
      EXPECT_EQ(origin.Accepted(), 0);
      continue;
    }
    ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
    std::lock_guard lock(mu);
    EXPECT_EQ(remote, c.remote);
  }
}

}  // namespace
}  // namespace kelp::httpclient
