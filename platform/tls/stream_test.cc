#include "platform/tls/stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/testcert.h"
#include "platform/tls/context.h"
#include "platform/util/async.h"
#include "platform/util/async_testing.h"

namespace kelp::tls {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Client = asio::ssl::stream<tcp::socket>;
using AsioServer = asio::ssl::stream<tcp::socket>;

// All of b written to (read from) s; the error, if any.
template <typename Stream>
asio::awaitable<std::error_code> writeAll(Stream& s, asio::const_buffer b) {
  auto [ec, n] = co_await asio::async_write(s, b, use_result);
  (void)n;
  co_return ec;
}
template <typename Stream>
asio::awaitable<std::error_code> readAll(Stream& s, asio::mutable_buffer b) {
  auto [ec, n] = co_await asio::async_read(s, b, use_result);
  (void)n;
  co_return ec;
}

// A self-signed P-256 certificate made in memory, in the server's real context.
std::shared_ptr<asio::ssl::context> serverContext() {
  static std::shared_ptr<asio::ssl::context> ctx = [] {
    e2e::CertOptions opts("localhost");
    opts.Days = 1;
    const e2e::TestCert made = e2e::SelfSignedCert(opts);
    auto pair = X509KeyPair(made.CertPEM, made.KeyPEM);
    if (!pair.Ok()) return std::shared_ptr<asio::ssl::context>();
    auto r = NewServerContext(pair.Value());
    return r.Ok() ? r.Value() : nullptr;
  }();
  return ctx;
}

// Bytes that tell a lost, repeated or reordered byte from the right one.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12) + seed) & 0xff);
  return s;
}

class StreamTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(serverContext(), nullptr); }

  // Runs body to its end on the test's io_context, for at most 60 s.
  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr fault;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        [&](std::exception_ptr e) { fault = e; });
    io_.run_for(60s);
    io_.restart();
    if (fault) std::rethrow_exception(fault);
    ASSERT_TRUE(done) << "the scenario did not finish in time";
  }

  // A connected pair of sockets: the accepted one and the client's.
  asio::awaitable<std::pair<tcp::socket, tcp::socket>> connectedPair() {
    tcp::socket client(io_);
    tcp::socket srv =
        co_await (acceptor_.async_accept(asio::use_awaitable) &&
                  client.async_connect(acceptor_.local_endpoint(), asio::use_awaitable));
    co_return std::make_pair(std::move(srv), std::move(client));
  }

  std::unique_ptr<Client> newClient(tcp::socket sock, asio::ssl::context& ctx) {
    return std::make_unique<Client>(std::move(sock), ctx);
  }

  // Server and client after a completed handshake.
  template <typename Server>
  asio::awaitable<std::pair<std::unique_ptr<Server>, std::unique_ptr<Client>>> handshaken(
      int server_sndbuf = 0) {
    auto [s, c] = co_await connectedPair();
    if (server_sndbuf > 0) s.set_option(asio::socket_base::send_buffer_size(server_sndbuf));
    auto server = std::make_unique<Server>(std::move(s), *serverContext());
    auto client = newClient(std::move(c), client_ctx_);
    auto hs = [](auto& stream, auto type) -> asio::awaitable<std::error_code> {
      auto [ec] = co_await stream.async_handshake(type, use_result);
      co_return ec;
    };
    auto [sr, cr] = co_await (hs(*server, asio::ssl::stream_base::server) &&
                              hs(*client, asio::ssl::stream_base::client));
    EXPECT_FALSE(sr) << sr.message();
    EXPECT_FALSE(cr) << cr.message();
    co_return std::make_pair(std::move(server), std::move(client));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ssl::context client_ctx_{asio::ssl::context::tls_client};
};

TEST_F(StreamTest, DataBothWaysAtOnce) {
  struct Case {
    std::size_t bytes;
    int sndbuf;         // server socket send buffer; small ones make writes wait for the client
    std::size_t chunk;  // largest single write
  };
  const Case cases[] = {
      {1, 0, 1},
      {16385, 0, 1 << 20},       // one full record and one byte more
      {6 << 20, 4096, 1 << 20},  // writes block on a full socket again and again
      {3 << 20, 4096, 1000},     // many small writes, each its own record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bytes << " bytes, sndbuf " << c.sndbuf << ", chunk " << c.chunk);
    run([&]() -> asio::awaitable<void> {
      auto [server, client] = co_await handshaken<TlsStream>(c.sndbuf);
      const std::string down = pattern(c.bytes, 1), up = pattern(c.bytes, 2);
      std::string got_down(c.bytes, '\0'), got_up(c.bytes, '\0');
      auto serverWrite = [&]() -> asio::awaitable<std::error_code> {
        for (std::size_t off = 0; off < down.size();) {
          std::size_t n = std::min(c.chunk, down.size() - off);
          auto [ec, w] =
              co_await asio::async_write(*server, asio::buffer(down.data() + off, n), use_result);
          if (ec) co_return ec;
          off += w;
        }
        co_return std::error_code();
      };
      auto [e1, e2, e3, e4] = co_await (serverWrite() && readAll(*server, asio::buffer(got_up)) &&
                                        writeAll(*client, asio::buffer(up)) &&
                                        readAll(*client, asio::buffer(got_down)));
      EXPECT_FALSE(e1) << e1.message();
      EXPECT_FALSE(e2) << e2.message();
      EXPECT_FALSE(e3) << e3.message();
      EXPECT_FALSE(e4) << e4.message();
      EXPECT_TRUE(got_down == down) << "server to client bytes differ";
      EXPECT_TRUE(got_up == up) << "client to server bytes differ";
    });
  }
}

// What TryWrite takes at once and what a write finishes afterwards arrive whole and in order,
// also when the socket took the last record only in part.
TEST_F(StreamTest, TryWriteThenWrite) {
  run([&]() -> asio::awaitable<void> {
    auto [server, client] = co_await handshaken<TlsStream>(4096);
    const std::string answer = pattern(3 << 20, 4);
    std::string_view left(answer);
    std::error_code ec;
    for (int i = 0; i < 1000 && !left.empty() && !ec; ++i) {
      left.remove_prefix(server->TryWrite(asio::buffer(left), ec));
    }
    // The client reads nothing yet, so the socket fills and TryWrite stops without waiting.
    EXPECT_EQ(ec, asio::error::would_block) << ec.message();
    std::string got(answer.size(), '\0');
    auto [we, re] =
        co_await (writeAll(*server, asio::buffer(left)) && readAll(*client, asio::buffer(got)));
    EXPECT_FALSE(we) << we.message();
    EXPECT_FALSE(re) << re.message();
    EXPECT_TRUE(got == answer) << "bytes lost, repeated or reordered";
  });
}

// A read stays pending while a long answer is written, as HTTP/1 watches for the client
// going away while it answers; it completes with what the client sends afterwards.
TEST_F(StreamTest, ReadPendingDuringBlockedWrite) {
  run([&]() -> asio::awaitable<void> {
    auto [server, client] = co_await handshaken<TlsStream>(4096);
    const std::string answer = pattern(4 << 20, 3);
    std::string seen;
    std::array<char, 64> buf;
    auto serverRead = [&]() -> asio::awaitable<std::error_code> {
      auto [ec, n] = co_await server->async_read_some(asio::buffer(buf), use_result);
      seen.assign(buf.data(), n);
      co_return ec;
    };
    auto clientSide = [&]() -> asio::awaitable<std::error_code> {
      std::string got(answer.size(), '\0');
      std::error_code ec = co_await readAll(*client, asio::buffer(got));
      EXPECT_TRUE(got == answer);
      EXPECT_TRUE(seen.empty()) << "the read completed before the client sent anything";
      if (ec) co_return ec;
      auto [wec, w] = co_await asio::async_write(*client, asio::buffer("next", 4), use_result);
      (void)w;
      co_return wec;
    };
    auto [re, we, ce] =
        co_await (serverRead() && writeAll(*server, asio::buffer(answer)) && clientSide());
    EXPECT_FALSE(re) << re.message();
    EXPECT_FALSE(we) << we.message();
    EXPECT_FALSE(ce) << ce.message();
    EXPECT_EQ(seen, "next");
  });
}

// After a read has drained the socket the next one goes straight to the readiness wait; bytes
// that arrived in between must still complete it.
TEST_F(StreamTest, ReadAfterDrainSeesBytesAlreadyWaiting) {
  run([&]() -> asio::awaitable<void> {
    auto [server, client] = co_await handshaken<TlsStream>();
    std::array<char, 64> buf;
    for (std::string_view msg : {"first", "second", "third"}) {
      auto [we, w] = co_await asio::async_write(*client, asio::buffer(msg), use_result);
      (void)w;
      EXPECT_FALSE(we);
      // Wait until the record is in the server's socket before the read starts.
      pollfd pfd{server->next_layer().native_handle(), POLLIN, 0};
      EXPECT_EQ(::poll(&pfd, 1, 10000), 1);
      auto r = co_await (server->async_read_some(asio::buffer(buf), use_result) || sleepFor(10s));
      EXPECT_EQ(r.index(), 0u) << "the read missed bytes that were already there";
      if (r.index() != 0) co_return;
      auto [re, n] = std::get<0>(r);
      EXPECT_FALSE(re) << re.message();
      EXPECT_EQ(std::string_view(buf.data(), n), msg);
    }
  });
}

// A pending read or a write blocked on a full socket ends promptly with operation_aborted,
// whether the cancellation comes from a race with a timer or from a bound signal. A cancelled
// read loses nothing; a write cut inside a record leaves the stream unusable for writing.
TEST_F(StreamTest, Cancellation) {
  enum class How { Race, Signal };
  struct Case {
    const char* what;
    bool write;
    How how;
  };
  const Case cases[] = {
      {"read, raced with a timer", false, How::Race},
      {"read, bound signal", false, How::Signal},
      {"blocked write, raced with a timer", true, How::Race},
      {"blocked write, bound signal", true, How::Signal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> asio::awaitable<void> {
      auto [server, client] = co_await handshaken<TlsStream>(4096);
      const std::string big = pattern(8 << 20, 4);  // more than the sockets can take
      std::array<char, 64> buf;
      auto op = [&](auto token) {
        return c.write ? server->async_write_some(asio::buffer(big), token)
                       : server->async_read_some(asio::buffer(buf), token);
      };
      // The client never reads: writes complete until the connection is full, then one waits.
      // Each attempt is given a moment; the one still pending after it is the one cancelled.
      Clock::duration took{};
      bool cancelled = false;
      for (int i = 0; i < 4000 && !cancelled; ++i) {
        if (c.how == How::Race) {
          const auto start = Clock::now();
          auto r = co_await (op(use_result) || sleepFor(300ms));
          if (r.index() == 0) {
            auto [e, n] = std::get<0>(r);
            EXPECT_FALSE(e) << e.message();
            if (e) co_return;
            continue;
          }
          // The race returns only once the losing operation has completed.
          cancelled = true;
          took = Clock::now() - start - 300ms;
        } else {
          asio::cancellation_signal sig;
          asio::steady_timer done(io_, Clock::time_point::max());
          std::error_code ec;
          bool completed = false;
          asio::co_spawn(
              io_,
              [&]() -> asio::awaitable<void> {
                auto [e, n] = co_await op(asio::bind_cancellation_slot(sig.slot(), use_result));
                (void)n;
                ec = e;
                completed = true;
                done.cancel();
              },
              asio::detached);
          auto waitDone = [&]() -> asio::awaitable<void> {
            while (!completed) {
              co_await done.async_wait(use_result);
              auto cs = co_await asio::this_coro::cancellation_state;
              if (cs.cancelled() != asio::cancellation_type::none) co_return;
            }
          };
          co_await (waitDone() || sleepFor(300ms));
          if (!completed) {
            cancelled = true;
            const auto start = Clock::now();
            sig.emit(asio::cancellation_type::terminal);
            while (!completed) co_await done.async_wait(use_result);
            took = Clock::now() - start;
            EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
          } else {
            EXPECT_FALSE(ec) << ec.message();
            if (ec) co_return;
          }
        }
      }
      EXPECT_TRUE(cancelled) << "no operation was still pending after its moment";
      EXPECT_LT(took, 10s);

      if (!c.write) {
        auto [we, w] = co_await asio::async_write(*client, asio::buffer("after", 5), use_result);
        (void)w;
        EXPECT_FALSE(we);
        auto [re, n] = co_await server->async_read_some(asio::buffer(buf), use_result);
        EXPECT_FALSE(re) << re.message();
        EXPECT_EQ(std::string(buf.data(), n), "after");
      } else {
        auto [we, n] = co_await server->async_write_some(asio::buffer("x", 1), use_result);
        EXPECT_TRUE(we) << "a write after a cut record was accepted (" << n << " bytes)";
      }
    });
  }
}

// What a server read reports as the client ends the connection, for our stream and for
// asio's, which the callers and their log lines were written against; and whether an answer
// written afterwards still reaches the client.
class EndTest : public StreamTest {
 public:
  struct Seen {
    std::error_code Read;    // the error that ended the server's reads
    std::string Data;        // what the server read before it
    std::error_code Write;   // of the answer written afterwards
    bool Delivered = false;  // the client read that answer
  };
  // Ends the client's side; the timer is cancelled once the server's reads have ended.
  using End = std::function<asio::awaitable<void>(Client&, asio::steady_timer&)>;

  template <typename Server>
  Seen readEnd(const End& end, bool client_reads) {
    Seen seen;
    run([&]() -> asio::awaitable<void> {
      auto [server, client] = co_await handshaken<Server>();
      asio::steady_timer reads_ended(io_, Clock::time_point::max());
      auto serverSide = [&]() -> asio::awaitable<void> {
        co_await serverReads(*server, *client, client_reads, seen);
        reads_ended.cancel();
      };
      co_await (serverSide() && end(*client, reads_ended));
    });
    return seen;
  }

  template <typename Server>
  static asio::awaitable<void> serverReads(Server& server, Client& client, bool client_reads,
                                           Seen& seen) {
    std::array<char, 256> buf;
    for (int i = 0; i < 100; ++i) {
      auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), use_result);
      seen.Data.append(buf.data(), n);
      if (ec) {
        seen.Read = ec;
        break;
      }
    }
    auto [wec, w] = co_await asio::async_write(server, asio::buffer("bye", 3), use_result);
    (void)w;
    seen.Write = wec;
    if (!wec && client_reads) {
      std::array<char, 3> b3;
      auto r = co_await (asio::async_read(client, asio::buffer(b3), use_result) || sleepFor(20s));
      if (r.index() == 0) {
        auto [rec, n] = std::get<0>(r);
        seen.Delivered = !rec && std::string(b3.data(), n) == "bye";
      }
    }
  }
};

TEST_F(EndTest, ReadErrorsAsAsio) {
  struct Case {
    const char* what;
    End end;
    std::error_code want;
    std::string data;
    bool client_reads;  // the client can still read an answer
  };
  // close_notify goes out; the client's shutdown then waits for the server's until the
  // server's reads are over.
  auto closeNotify = [](std::string first) {
    return [first](Client& c, asio::steady_timer& reads_ended) -> asio::awaitable<void> {
      if (!first.empty()) co_await asio::async_write(c, asio::buffer(first), use_result);
      auto r = co_await (c.async_shutdown(use_result) || reads_ended.async_wait(use_result));
      (void)r;
    };
  };
  auto fin = [](std::string first) {
    return [first](Client& c, asio::steady_timer&) -> asio::awaitable<void> {
      if (!first.empty()) co_await asio::async_write(c, asio::buffer(first), use_result);
      c.lowest_layer().shutdown(tcp::socket::shutdown_send);
    };
  };
  const Case cases[] = {
      {"close_notify", closeNotify(""), asio::error::eof, "", false},
      {"data, then close_notify", closeNotify("last"), asio::error::eof, "last", false},
      {"FIN without close_notify (half close)", fin(""), asio::ssl::error::stream_truncated, "",
       true},
      {"data, then FIN without close_notify", fin("cut"), asio::ssl::error::stream_truncated, "cut",
       true},
      {"reset",
       [](Client& c, asio::steady_timer&) -> asio::awaitable<void> {
         c.lowest_layer().set_option(asio::socket_base::linger(true, 0));
         c.lowest_layer().close();
         co_return;
       },
       asio::error::connection_reset, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen ours = readEnd<TlsStream>(c.end, c.client_reads);
    Seen theirs = readEnd<AsioServer>(c.end, c.client_reads);
    EXPECT_EQ(ours.Read, c.want) << ours.Read.message();
    EXPECT_EQ(ours.Read, theirs.Read)
        << ours.Read.message() << " against " << theirs.Read.message();
    EXPECT_EQ(ours.Data, c.data);
    EXPECT_EQ(theirs.Data, c.data);
    EXPECT_EQ(static_cast<bool>(ours.Write), static_cast<bool>(theirs.Write))
        << ours.Write.message() << " against " << theirs.Write.message();
    EXPECT_EQ(ours.Delivered, theirs.Delivered);
    if (c.client_reads) {
      EXPECT_TRUE(ours.Delivered) << "the answer after a half close was lost";
    }
  }
}

// Handshake failures give asio's error codes (the log text is made from them) and leave
// nothing in the thread's OpenSSL error queue. The client runs on a thread of its own, so the
// queue checked is the server's alone.
TEST_F(StreamTest, HandshakeErrorsAsAsio) {
  struct Case {
    const char* what;
    std::function<void(tcp::socket&)> client;  // blocking, on the client thread
  };
  auto raw = [](std::string bytes, bool fin) {
    return [bytes, fin](tcp::socket& s) {
      std::error_code ec;
      asio::write(s, asio::buffer(bytes), ec);
      if (fin) s.shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, 512> sink;
      while (!ec) s.read_some(asio::buffer(sink), ec);
    };
  };
  auto tlsClient = [](std::function<void(SSL_CTX*)> setup) {
    return [setup](tcp::socket& s) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      setup(ctx.native_handle());
      Client c(std::move(s), ctx);
      std::error_code ec;
      c.handshake(asio::ssl::stream_base::client, ec);
    };
  };
  const Case cases[] = {
      {"a handshake record of nonsense", raw(std::string("\x16\x03\x01\x00\x05hello", 10), false)},
      {"EOF inside the first record", raw(std::string("\x16\x03\x01\x00", 4), true)},
      {"EOF before any byte", raw("", true)},
      {"only TLS 1.1 offered", tlsClient([](SSL_CTX* c) {
         SSL_CTX_set_security_level(c, 0);
         SSL_CTX_set_min_proto_version(c, TLS1_1_VERSION);
         SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
       })},
      {"only an unknown application protocol offered", tlsClient([](SSL_CTX* c) {
         static const unsigned char kProtos[] = "\x06spdy/1";
         SSL_CTX_set_alpn_protos(c, kProtos, sizeof kProtos - 1);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code results[2];
    for (int i = 0; i < 2; ++i) {
      asio::io_context client_io;
      tcp::socket cl(client_io);
      cl.connect(acceptor_.local_endpoint());
      std::thread client([&] { c.client(cl); });
      run([&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
        if (i == 0) {
          TlsStream server(std::move(s), *serverContext());
          auto [ec] = co_await server.async_handshake(asio::ssl::stream_base::server, use_result);
          results[i] = ec;
          EXPECT_EQ(ERR_peek_error(), 0u) << "left in the error queue";
        } else {
          AsioServer server(std::move(s), *serverContext());
          auto [ec] = co_await server.async_handshake(asio::ssl::stream_base::server, use_result);
          results[i] = ec;
          ERR_clear_error();
        }
      });
      client.join();
    }
    EXPECT_TRUE(results[0]);
    EXPECT_EQ(results[0], results[1])
        << results[0].message() << " against " << results[1].message();
  }
}

// Our close_notify reaches the client, and the shutdown completes once the client's comes.
TEST_F(StreamTest, Shutdown) {
  run([&]() -> asio::awaitable<void> {
    auto [server, client] = co_await handshaken<TlsStream>();
    auto clientSide = [&]() -> asio::awaitable<std::error_code> {
      std::array<char, 16> buf;
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), use_result);
      (void)n;
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      auto [sec] = co_await client->async_shutdown(use_result);
      co_return sec;
    };
    auto serverSide = [&]() -> asio::awaitable<std::error_code> {
      auto [ec] = co_await server->async_shutdown(use_result);
      co_return ec;
    };
    auto [sec, cec] = co_await (serverSide() && clientSide());
    EXPECT_FALSE(sec) << sec.message();
    EXPECT_FALSE(cec) << cec.message();
  });
}

// A peer that ends its side without close_notify while the server waits for it gets one
// close_notify, not a second after the end: that one would only draw a reset.
TEST_F(StreamTest, ShutdownMeetingTheEndSendsCloseNotifyOnce) {
  run([&]() -> asio::awaitable<void> {
    auto [server, client] = co_await handshaken<TlsStream>();
    // Encrypted alerts are the records of 19 bytes: two of the alert, its type, the tag.
    int alerts = 0;
    auto peer = [&]() -> asio::awaitable<void> {
      std::string raw;
      std::size_t at = 0;
      std::array<char, 4096> buf;
      for (;;) {
        auto [ec, n] = co_await client->next_layer().async_read_some(asio::buffer(buf), use_result);
        if (ec) co_return;
        raw.append(buf.data(), n);
        while (raw.size() - at >= 5) {
          const std::size_t len = static_cast<unsigned char>(raw[at + 3]) * 256u +
                                  static_cast<unsigned char>(raw[at + 4]);
          if (raw.size() - at < 5 + len) break;
          at += 5 + len;
          // The first close_notify is here, so the server waits for the peer's: end instead.
          if (len == 19 && ++alerts == 1) {
            client->lowest_layer().shutdown(tcp::socket::shutdown_send);
          }
        }
      }
    };
    auto serverSide = [&]() -> asio::awaitable<std::error_code> {
      auto [ec] = co_await server->async_shutdown(use_result);
      server->lowest_layer().close();
      co_return ec;
    };
    auto ec = co_await (serverSide() && peer());
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
    EXPECT_EQ(alerts, 1);
  });
}

}  // namespace
}  // namespace kelp::tls
