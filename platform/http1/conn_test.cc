#include "platform/http1/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/conn_server.h"
#include "e2e/tls_probe.h"
#include "platform/http1/parser.h"
#include "platform/util/async.h"
#include "platform/util/async_testing.h"
#include "platform/util/frames_testing.h"

namespace kelp::http1 {
namespace {

using namespace std::chrono_literals;

using e2e::FnHandler;

// Writes text as the whole answer body.
asio::awaitable<void> writeText(http::ResponseWriter& w, std::string text) {
  // text is a by-value parameter and lives in this coroutine's frame until the write is over. The
  // write's error is dropped; tests that care about it call Write themselves.
  co_await w.Write(asio::buffer(text));
}

// ServeConn behind the shared fixture; every connection reports its client as 127.0.0.1:1234.
class TestServer : public e2e::ConnServer<Limits> {
 public:
  TestServer(http::Handler& h, Limits limits)
      : ConnServer(&ServeConn, h, limits, "127.0.0.1:1234") {}
};

// A blocking TLS client with bounded waits: the loopback probe of the end-to-end tests,
// polled in short reads that gather answers.
class Client {
 public:
  explicit Client(int port) : probe_(e2e::TLSProbe::Connect("127.0.0.1", port, 5s)) {
    if (probe_ == nullptr) {
      // ASSERT macros return a value-less statement and cannot be used in a constructor, so the
      // failure is recorded and closed_ makes later reads return at once.
      ADD_FAILURE() << "connect failed";
      closed_ = true;
      return;
    }
    if (std::string err = probe_->Handshake({}); !err.empty()) {
      ADD_FAILURE() << "TLS handshake failed: " << err;
    }
    // Short waits bring readSome back often enough for ReadAnswer and ReadToClose to check their
    // own time limits.
    probe_->SetReadTimeout(50ms);
  }

  void Send(std::string_view data) {
    // When the server closed, what it sent is still readable.
    if (probe_ != nullptr) probe_->Send(data);
  }
  // Ends the connection from this side: close_notify, then the socket.
  void Close() {
    if (probe_ != nullptr) probe_->Shutdown();
  }
  // The next complete answer (interim ones count), or what arrived within limit.
  std::string ReadAnswer(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Looked at before any read, because one read may bring several pipelined answers. Each call
      // takes the first off buf_ and leaves the rest, and a buffered answer is still delivered
      // after the connection closed.
      std::size_t n = answerLength(buf_);
      if (n > 0) {
        std::string a = buf_.substr(0, n);
        buf_.erase(0, n);
        return a;
      }
      // The end of the connection or of the time hands out whatever is there, which is also how an
      // answer delimited by the close arrives. An empty string means nothing came.
      if (closed_ || std::chrono::steady_clock::now() > until || !readSome()) {
        std::string a;
        a.swap(buf_);
        return a;
      }
    }
  }
  // Everything until the server closes the connection or limit passes.
  std::string ReadToClose(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < until) readSome();
    // The swap leaves buf_ empty, so a later call cannot return the same bytes again.
    std::string a;
    a.swap(buf_);
    return a;
  }
  bool Closed() const { return closed_; }

 private:
  // Reads what arrives within one short wait; false once the connection ended.
  bool readSome() {
    if (probe_ == nullptr || !probe_->ReadAvailable(&buf_)) {
      closed_ = true;
      return false;
    }
    return true;
  }
  // Length of the first complete answer in b, 0 when incomplete or delimited by the close.
  static std::size_t answerLength(const std::string& b) {
    std::size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t body = end + 4;
    std::string head = b.substr(0, body);
    // The status code starts at offset 9, after the nine characters of "HTTP/1.1 ". Answers with
    // 1xx, 204 and 304 end with their head, so "100 Continue" comes back as an answer of its own.
    if (head.compare(9, 1, "1") == 0 || head.compare(9, 3, "204") == 0 ||
        head.compare(9, 3, "304") == 0) {
      return body;
    }
    std::smatch m;
    if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) {
      // With a length of 10 and only 4 body bytes buffered this gives 0, and ReadAnswer reads on.
      std::size_t n = std::stoul(m[1]);
      return b.size() >= body + n ? body + n : 0;
    }
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      // Five characters make up the last chunk and the empty line after it. This form has no
      // trailer fields, so it fits only answers without them.
      std::size_t last = b.find("0\r\n\r\n", body);
      return last == std::string::npos ? 0 : last + 5;
    }
    return 0;
  }

  std::unique_ptr<e2e::TLSProbe> probe_;
  std::string buf_;
  bool closed_ = false;
};

std::string withoutDate(const std::string& s) {
  // The date differs from run to run; without it whole answers can be compared as exact strings.
  // The pattern stops at the first CR and so removes just that line.
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "");
}

// Below the defaults, so that a stuck connection ends in seconds and not after 30 or 120. Tests
// about a limit shrink or stretch it further.
Limits shortLimits() {
  Limits l;
  l.Header = 2s;
  l.Write = 5s;
  l.Idle = 5s;
  return l;
}

TEST(ConnTest, KeepAliveAndPipelinedRequests) {
  std::promise<void> slow_started;
  FnHandler h([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.Target.Path == "/slow") {
      slow_started.set_value();
      // Meanwhile the next requests arrive and are read by the watching read.
      co_await sleepFor(300ms);
    }
    co_await writeText(w, r.Method + " " + r.Target.Path + " host=" + r.Host);
  });
  TestServer srv(h, shortLimits());
  Client c(srv.Port());
  c.Send("GET http://127.0.0.1/slow HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(slow_started.get_future().wait_for(5s), std::future_status::ready);
  c.Send(
      "GET http://127.0.0.1/b HTTP/1.1\r\nHost: b\r\n\r\n"
      "POST http://127.0.0.1/c HTTP/1.1\r\nHost: c\r\nContent-Length: 0\r\n\r\n");
  const char* want[] = {"GET /slow host=a", "GET /b host=b", "POST /c host=c"};
  for (const char* body : want) {
    SCOPED_TRACE(body);
    std::string a = withoutDate(c.ReadAnswer());
    EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strlen(body)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body);
  }
  EXPECT_FALSE(c.Closed());
  c.Close();
  EXPECT_TRUE(srv.WaitDone());
  auto states = srv.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), http::ConnState::kActive);
  EXPECT_NE(std::find(states.begin(), states.end(), http::ConnState::kIdle), states.end());
}

// The frames a request passes through on a kept connection (the read, the handler's call,
// the answer's write) stay small enough for asio to recycle them: one grown past its limit
// costs an allocation per request.
TEST(ConnTest, FramesOfARequestAreRecycled) {
  FnHandler h([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await writeText(w, "answer to " + r.Target.Path);
  });
  TestServer srv(h, shortLimits());
  Client c(srv.Port());
  auto one = [&](int i) {
    c.Send("GET http://127.0.0.1/" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    return c.ReadAnswer().find("\r\n\r\nanswer to /" + std::to_string(i)) != std::string::npos;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(one(i));  // the caches fill
  const long before = framecheck::unrecyclable_blocks.load();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(one(i));
  EXPECT_EQ(framecheck::unrecyclable_blocks.load() - before, 0);
  c.Close();
  EXPECT_TRUE(srv.WaitDone());
}

TEST(ConnTest, HeaderTimeLimitClosesSilently) {
  struct Case {
    const char* name;
    std::string first;    // a complete request served before, "" for none
    std::string stalled;  // what the client sends and then stops
  };
  const std::string served = "GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n\r\n";
  const Case cases[] = {
      {"nothing after the handshake", "", ""},
      {"part of a request line", "", "GET / HT"},
      {"a head without its end", "", "GET / HTTP/1.1\r\nHost: a\r\n"},
      {"four bytes of a later request", served, "GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FnHandler h([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      co_await writeText(w, "ok");
    });
    Limits l = shortLimits();
    l.Header = 300ms;
    l.Idle = 60s;  // far beyond the wait below: only the header limit can close
    TestServer srv(h, l);
    Client cl(srv.Port());
    if (!c.first.empty()) {
      cl.Send(c.first);
      EXPECT_NE(cl.ReadAnswer().find("200 OK"), std::string::npos);
    }
    if (!c.stalled.empty()) cl.Send(c.stalled);
    EXPECT_EQ(cl.ReadToClose(10s), "");
    EXPECT_TRUE(cl.Closed());
    EXPECT_TRUE(srv.WaitDone());
    EXPECT_EQ(h.Calls, c.first.empty() ? 0 : 1);
  }
}

TEST(ConnTest, IdleLimitBetweenRequests) {
  FnHandler h([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await writeText(w, "ok");
  });
  Limits l = shortLimits();
  l.Header = 100ms;  // shorter than the idle wait: it must not apply between requests
  l.Idle = 1500ms;
  TestServer srv(h, l);
  Client c(srv.Port());
  const std::string req = "GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n\r\n";
  c.Send(req);
  EXPECT_NE(c.ReadAnswer().find("200 OK"), std::string::npos);
  // Three bytes do not start the header clock; the rest comes well within the idle limit.
  c.Send(req.substr(0, 3));
  std::this_thread::sleep_for(400ms);
  c.Send(req.substr(3));
  EXPECT_NE(c.ReadAnswer().find("200 OK"), std::string::npos);
  EXPECT_EQ(c.ReadToClose(10s), "");
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(srv.WaitDone());
  EXPECT_EQ(h.Calls, 2);
}

TEST(ConnTest, OversizeHeaderAnswered431) {
  FnHandler h([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
  Limits l = shortLimits();
  l.MaxHeaderBytes = 4096;
  TestServer srv(h, l);
  Client c(srv.Port());
  c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(10000, 'a'));
  EXPECT_EQ(c.ReadToClose(), OwnAnswer(ParseError::kHeaderTooLarge));
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(srv.WaitDone());
  EXPECT_EQ(h.Calls, 0);
}

TEST(ConnTest, OwnAnswersThenClose) {
  struct Case {
    std::string request;
    ParseError want;
  };
  const Case cases[] = {
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", ParseError::kUnsupportedVersion},
      {"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", ParseError::kMissingHost},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", ParseError::kBadRequest},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", ParseError::kUnsupportedTE},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: later\r\n\r\n", ParseError::kExpectationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    FnHandler h([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
    TestServer srv(h, shortLimits());
    Client cl(srv.Port());
    cl.Send(c.request);
    EXPECT_EQ(cl.ReadToClose(), OwnAnswer(c.want));
    EXPECT_TRUE(cl.Closed());
    EXPECT_TRUE(srv.WaitDone());
    EXPECT_EQ(h.Calls, 0);
  }
}

TEST(ConnTest, OptionsAsteriskAnsweredByServer) {
  struct Case {
    const char* name;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"no body", "", false},
      {"short body dropped", std::string(4096, 'b'), false},
      {"long body closes", std::string(4097, 'b'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FnHandler h([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
    TestServer srv(h, shortLimits());
    Client cl(srv.Port());
    cl.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(c.body.size()) +
            "\r\n\r\n" + c.body);
    std::string want = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    if (c.closes) want += "Connection: close\r\n";
    EXPECT_EQ(withoutDate(cl.ReadAnswer()), want + "\r\n");
    if (c.closes) {
      EXPECT_EQ(cl.ReadToClose(), "");
      EXPECT_TRUE(cl.Closed());
    } else {
      cl.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(withoutDate(cl.ReadAnswer()), want + "\r\n");
      cl.Close();
    }
    EXPECT_TRUE(srv.WaitDone());
    EXPECT_EQ(h.Calls, 0);
  }
}

// Reads the whole request body and answers with it.
asio::awaitable<void> echo(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  char buf[1000];
  for (;;) {
    auto [ec, n] = co_await r.Body->Read(asio::buffer(buf));
    // A read gives bytes or an error, never both: the end of the body comes as an error with n =
    // 0, so appending before the check adds nothing then.
    body.append(buf, n);
    if (ec) break;
  }
  co_await writeText(w, body);
}

TEST(ConnTest, ContinueSentOnFirstRead) {
  FnHandler h(echo);
  TestServer srv(h, shortLimits());
  Client c(srv.Port());
  c.Send(
      "PUT http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\n");
  // The client holds its body back until this arrives. The server sends it when the handler first
  // reads, so a handler that waited for the body without reading would stall here.
  EXPECT_EQ(c.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  std::string a = c.ReadAnswer();
  EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(a.substr(a.size() - 5), "hello");
  // The body was read to its end, so nothing stands in the way of a further request and no close
  // is announced.
  EXPECT_EQ(a.find("Connection"), std::string::npos);
  c.Close();
  EXPECT_TRUE(srv.WaitDone());
}

TEST(ConnTest, ContinueBodyNotReadCloses) {
  FnHandler h([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    // The handler answers without reading, so the client is never told to go on. Waiting for the
    // body could then last until the write limit, and the server closes instead.
    w.WriteHeader(407);
    co_return;
  });
  TestServer srv(h, shortLimits());
  Client c(srv.Port());
  c.Send(
      "POST http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\n");
  // Compared from the first byte on, which also shows that no "100 Continue" came before the final
  // answer.
  EXPECT_EQ(withoutDate(c.ReadToClose()),
            "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(srv.WaitDone());
}

TEST(ConnTest, UnreadBodyDiscardedUpToLimit) {
  struct Case {
    const char* name;
    std::string framing;  // the length field
    std::string body;
    bool closes;
  };
  std::string chunked;
  // 3e8 is hexadecimal for 1000, so ten chunks carry 10000 bytes, well within the discard limit.
  // The trailer field after the last chunk has to be consumed as well, or the next request would
  // begin with it.
  for (int i = 0; i < 10; ++i) chunked += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
  chunked += "0\r\nX-Trailer: t\r\n\r\n";
  const Case cases[] = {
      {"small body", "Content-Length: 1000", std::string(1000, 'a'), false},
      {"exactly the limit", "Content-Length: 262144", std::string(262144, 'a'), false},
      {"chunked body", "Transfer-Encoding: chunked", chunked, false},
      {"more than the limit", "Content-Length: 262145", std::string(262145, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FnHandler h([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      co_await writeText(w, "refused");
    });
    TestServer srv(h, shortLimits());
    Client cl(srv.Port());
    cl.Send("POST http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n" + c.framing + "\r\n\r\n" + c.body);
    std::string a = withoutDate(cl.ReadAnswer());
    // The close is announced in the answer's head, so the outcome of the discard must be known
    // before that head is sent. One byte decides: 262144 are dropped and the connection is kept,
    // 262145 are too many.
    EXPECT_EQ(a.find("Connection: close") != std::string::npos, c.closes) << a;
    EXPECT_EQ(a.substr(a.size() - 7), "refused");
    if (c.closes) {
      cl.ReadToClose();
      EXPECT_TRUE(cl.Closed());
    } else {
      // Gets an answer only if the input stands exactly at the start of this request after the
      // discard.
      cl.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_NE(cl.ReadAnswer().find("200 OK"), std::string::npos);
      cl.Close();
    }
    EXPECT_TRUE(srv.WaitDone());
  }
}

TEST(ConnTest, CancelledWhenClientLeaves) {
  std::promise<std::error_code> waited;
  FnHandler h([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // Bound the way the relay binds its exchange.
    auto ex = co_await asio::this_coro::executor;
    // The signal is bound to the inner coroutine alone. Its timer wait ends with an error value,
    // and the handler itself goes on to report it.
    std::error_code ec = co_await asio::co_spawn(
        ex,
        []() -> asio::awaitable<std::error_code> {
          // Longer than the 10 seconds the test waits for the result, so an expiring timer cannot
          // pass for a cancellation.
          asio::steady_timer t(co_await asio::this_coro::executor, 30s);
          auto [ec] = co_await t.async_wait(use_result);
          co_return ec;
        },
        asio::bind_cancellation_slot(r.Cancel, asio::use_awaitable));
    waited.set_value(ec);
    co_await writeText(w, "late");
  });
  TestServer srv(h, shortLimits());
  auto result = waited.get_future();
  {
    Client c(srv.Port());
    // No body: the watch for the client's end starts with the handler.
    c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n\r\n");
    // Leaves the server time to start the handler and, through a posted call, the read that
    // notices the client's end.
    std::this_thread::sleep_for(100ms);
    c.Close();
  }
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), asio::error::operation_aborted);
  EXPECT_TRUE(srv.WaitDone());
}

// The signal must still exist when the delay is over. Here it lives in the handler's frame, which
// stays suspended in the read until this very emit.
asio::awaitable<void> emitAfter(asio::cancellation_signal* sig, std::chrono::milliseconds d) {
  co_await sleepFor(d);
  sig->emit(asio::cancellation_type::terminal);
}

// Holding the body by shared pointer keeps it and the buffer alive in this frame for the length of
// the read, whatever the caller does.
asio::awaitable<std::error_code> readOnce(std::shared_ptr<http::BodyReader> body) {
  char buf[16];
  auto [ec, n] = co_await body->Read(asio::buffer(buf));
  co_return ec;
}

TEST(ConnTest, CancelledBodyReadGivesAnError) {
  std::promise<std::error_code> read;
  FnHandler h([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // The client holds its body back; the read is cancelled while it waits.
    asio::cancellation_signal sig;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, emitAfter(&sig, 100ms), asio::detached);
    // The cancelled read must come back as a value. An exception would skip set_value, and the
    // wait for the future below would not get an error code.
    read.set_value(co_await asio::co_spawn(
        ex, readOnce(r.Body), asio::bind_cancellation_slot(sig.slot(), asio::use_awaitable)));
    co_await writeText(w, "done");
  });
  TestServer srv(h, shortLimits());
  Client c(srv.Port());
  c.Send("POST http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n");
  auto f = read.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), asio::error::operation_aborted);
  // The read left pending by the cancelled one takes the body, which is then dropped.
  c.Send("hello");
  // The five bytes arrive after the cancelled read and are dropped within the limit, so the
  // connection is kept and the answer has no Connection field.
  std::string a = c.ReadAnswer();
  EXPECT_EQ(a.find("Connection"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.size() - 4), "done");
  // Shows that the discard stopped at the end of the body and the next head is read from its first
  // byte.
  c.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(c.ReadAnswer().find("200 OK"), std::string::npos);
  c.Close();
  EXPECT_TRUE(srv.WaitDone());
}

// A handler may return while a read of its body that it started is still waiting (the
// upstream client gives up on its body probe after a while). That read must never take bytes
// of the next request, nor touch the connection once the request is over.
TEST(ConnTest, BodyReadLeftBehindByTheHandler) {
  std::atomic<bool> first{true};
  std::promise<void> returning;
  std::promise<std::string> left_read;  // what the left read got, or "error"
  auto left_done = left_read.get_future();
  FnHandler h([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // Only the first request takes the path that leaves a read behind; the second reads its body
    // in the normal way.
    if (first.exchange(false)) {
      auto ex = co_await asio::this_coro::executor;
      // The lambda captures nothing, so its coroutine does not depend on this local object, which
      // is gone once the handler returns. The body arrives as a shared pointer and is kept alive
      // by the frame.
      auto leftRead = [](std::shared_ptr<http::BodyReader> body) -> asio::awaitable<std::string> {
        char buf[64];
        auto [ec, n] = co_await body->Read(asio::buffer(buf));
        co_return ec ? std::string("error") : std::string(buf, n);
      };
      // Not awaited: the handler answers and returns while this read still waits. When the request
      // ends, the body is detached from the connection, and a read that wakes later gets an error.
      asio::co_spawn(ex, leftRead(r.Body), [&](std::exception_ptr, std::string got) {
        left_read.set_value(std::move(got));
      });
      returning.set_value();
      co_await writeText(w, "left");
      co_return;
    }
    std::string got(5, '\0');
    auto [ec, n] = co_await r.Body->Read(asio::buffer(got));
    got.resize(n);
    co_await writeText(w, "second read " + got);
  });
  TestServer srv(h, shortLimits());
  Client c(srv.Port());
  c.Send("POST http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n");
  ASSERT_EQ(returning.get_future().wait_for(5s), std::future_status::ready);
  // Gives the left read time to reach its wait, so that the bytes sent next wake it.
  std::this_thread::sleep_for(100ms);
  // The first body, which the server drops once the handler is done, then a second request.
  c.Send("hello");
  // Head and body go out together, so a read that strayed past its own request would have "world"
  // or part of this head to take.
  c.Send("POST http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nworld");
  std::string a = c.ReadAnswer();
  // Checked first because a.size() - 4 would wrap around for a shorter string and make substr
  // throw.
  ASSERT_GE(a.size(), 4u) << a;
  EXPECT_EQ(a.substr(a.size() - 4), "left");
  a = c.ReadAnswer();
  ASSERT_GE(a.size(), 17u) << a;
  EXPECT_EQ(a.substr(a.size() - 17), "second read world") << a;
  c.Close();
  EXPECT_TRUE(srv.WaitDone());
  // The left read ended with an error, took bytes of its own body, or was dropped with the
  // connection; it never took bytes of the next request.
  if (left_done.wait_for(1s) == std::future_status::ready) {
    // Reached only if the left read has completed. A prefix such as "hel" is accepted, since a
    // read may return part of the body, while "world" is not.
    std::string got = left_done.get();
    EXPECT_TRUE(got == "error" || std::string_view("hello").starts_with(got)) << got;
  }
}

TEST(ConnTest, HandlerFaultIsLoggedAndClosesConnection) {
  FnHandler h([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.header().Set("X", "y");
    // The co_return after it is never reached, but it makes the lambda a coroutine, so the
    // exception comes out of the await as it would from a real handler.
    throw std::runtime_error("boom");
    co_return;
  });
  TestServer srv(h, shortLimits());
  // Starts before the request is sent and ends after WaitDone, so the log line written on the io
  // thread falls in between.
  testing::internal::CaptureStderr();
  Client c(srv.Port());
  c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n\r\n");
  // Empty although the handler had set a field: after a fault not even a head is sent.
  EXPECT_EQ(c.ReadToClose(), "");
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(srv.WaitDone());
  std::string err = testing::internal::GetCapturedStderr();
  // Expects the time, the address FakeCtl reports, the exception's text, and then at least one
  // line of stack trace that is not empty.
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} http: panic serving 127\\.0\\.0\\.1:1234: "
                 "boom\n.+\n")))
      << err;
}

TEST(ConnTest, ShutdownClosesAfterAnswerOrWhenIdle) {
  enum class When { kBeforeFirstRequest, kDuringHandler, kIdle };
  struct Case {
    const char* name;
    When when;
  };
  // A connection that has not sent its first request yet is new, not idle: it still gets
  // that request answered, as one whose request is being handled does.
  const Case cases[] = {{"shutdown before the first request", When::kBeforeFirstRequest},
                        {"shutdown while the handler runs", When::kDuringHandler},
                        {"shutdown while idle", When::kIdle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> started;
    FnHandler h([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      started.set_value();
      co_await sleepFor(300ms);
      co_await writeText(w, "ok");
    });
    TestServer srv(h, shortLimits());
    Client cl(srv.Port());
    // The shutdown comes while the server waits for the connection's first bytes. Its action
    // leaves that wait alone, and the flag makes the first answer the last.
    if (c.when == When::kBeforeFirstRequest) srv.Shutdown();
    cl.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    if (c.when == When::kDuringHandler) srv.Shutdown();
    std::string a = cl.ReadAnswer();
    EXPECT_TRUE(a.ends_with("\r\n\r\nok")) << a;
    // The field depends on the flag at the time of the answer. In the idle row the shutdown comes
    // only after the answer, which therefore still promises to keep the connection.
    EXPECT_EQ(a.find("\r\nConnection: close\r\n") != std::string::npos, c.when != When::kIdle) << a;
    // The server may already wait for the next request or be about to. The action ends the wait in
    // the first case, the flag prevents it in the second.
    if (c.when == When::kIdle) srv.Shutdown();
    EXPECT_EQ(cl.ReadToClose(), "");
    EXPECT_TRUE(cl.Closed());
    EXPECT_TRUE(srv.WaitDone());
  }
}

TEST(ConnTest, WriteLimitCoversTheHandler) {
  std::promise<std::error_code> wrote;
  FnHandler h([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    // The write limit starts when the request's head is complete, so these 700 ms count against it
    // and the 200 ms are over before the handler writes anything.
    co_await sleepFor(700ms);
    std::string body = "too late";
    wrote.set_value(co_await w.Write(asio::buffer(body)));
  });
  Limits l = shortLimits();
  l.Write = 200ms;
  TestServer srv(h, l);
  Client c(srv.Port());
  c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n\r\n");
  // Nothing of the late answer may reach the client, not even its head.
  EXPECT_EQ(c.ReadToClose(), "");
  EXPECT_TRUE(c.Closed());
  auto f = wrote.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // An error code converts to true when it holds an error; which one is left open here.
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(srv.WaitDone());
}

}  // namespace
}  // namespace kelp::http1
