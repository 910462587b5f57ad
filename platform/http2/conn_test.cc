#include "platform/http2/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/conn_server.h"
#include "e2e/h2client.h"
#include "platform/util/async.h"
#include "platform/util/async_testing.h"
#include "platform/util/frames_testing.h"

namespace kelp::http2 {
namespace {

using namespace std::chrono_literals;
using e2e::H2Client;
using e2e::H2Fields;
using Serve = std::function<asio::awaitable<void>(http::ResponseWriter&, http::Request&)>;

const std::shared_ptr<asio::ssl::context>& serverContext() { return e2e::ConnTestContext(); }

// ServeConn behind the shared fixture, with a handler made of fn.
class Server {
 public:
  explicit Server(Serve fn, Limits limits = {})
      : handler_(std::move(fn)), conn_(&ServeConn, handler_, limits) {}
  int Port() const { return conn_.Port(); }
  int Calls() const { return handler_.Calls; }
  int Finished() const { return conn_.Finished(); }
  void Shutdown() { conn_.Shutdown(); }
  std::vector<http::ConnState> States() { return conn_.States(); }

 private:
  e2e::FnHandler handler_;
  e2e::ConnServer<Limits> conn_;
};

// Waits (bounded) for a condition set by the server's thread.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so one that already holds returns at once, and one
  // that comes true during the last sleep still counts. The predicate runs on the caller's thread
  // and must read only atomics or locked state.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The text is taken by value so that it lives in this frame: the buffer only points at it, and
// Write may suspend before the bytes are taken.
asio::awaitable<void> writeText(http::ResponseWriter& w, std::string text) {
  co_await w.Write(asio::buffer(text));
}

// Sleeps for d unless the request is cancelled first. The timer wait is bound to the request's
// cancellation slot, so an emitted cancellation ends it with operation_aborted and sets the flag.
// A sleep that runs its full time leaves the flag alone, so a test cannot mistake a timeout for a
// cancellation. The flag may be null.
asio::awaitable<void> sleepOn(http::Request& r, Clock::duration d, std::atomic<bool>* cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(r.Cancel, use_result));
  r.Cancel.clear();  // the timer goes away with this frame
  if (ec == asio::error::operation_aborted && cancelled != nullptr) *cancelled = true;
}

// Serves "ok" with the request's target, host and declared length in the body.
Serve echo() {
  return [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await writeText(w, r.Method + " " + r.Target.String() + " host=" + r.Host +
                              " len=" + std::to_string(r.ContentLength));
  };
}

// Connects without starting the HTTP/2 session, which leaves the test free to send raw bytes or
// none. A failure is recorded here but not fatal, so the caller must still check for null.
std::unique_ptr<H2Client> dial(const Server& srv, const H2Client::Options& opts = {}) {
  std::string err;
  auto c = H2Client::Dial(srv.Port(), &err, opts);
  EXPECT_NE(c, nullptr) << err;
  return c;
}

// Dials and also sends the client's preface and SETTINGS. A failed dial is passed on as null for
// the caller's own assertion.
std::unique_ptr<H2Client> session(const Server& srv, const H2Client::Options& opts = {}) {
  auto c = dial(srv, opts);
  if (c != nullptr) {
    EXPECT_TRUE(c->Start());
  }
  return c;
}

// The authority is a fixed text, not the server's real port, so expected bodies can be written out
// in full. :method must stay first: the upload tests turn the request into a POST through element
// 0.
H2Fields get(std::string path, std::string scheme = "https") {
  return {{":method", "GET"}, {":scheme", scheme}, {":authority", "127.0.0.1:9"}, {":path", path}};
}

// The nine-byte frame header: 24-bit length, type, flags and 32-bit stream id, high byte first.
// frameHeader(30, 0x4, 0, 0) gives 00 00 1e 04 00 00 00 00 00. The braces build the string from a
// list of characters, so zero bytes are kept.
std::string frameHeader(uint32_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  return {static_cast<char>(len >> 16),    static_cast<char>(len >> 8),
          static_cast<char>(len),          static_cast<char>(type),
          static_cast<char>(flags),        static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
}

// Four bytes, high byte first: u32(983041), which is 0xf0001, gives 00 0f 00 01.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// One SETTINGS entry of six bytes, a 16-bit id and a 32-bit value. The braces are needed: with
// parentheses the two characters would be taken as a count and a fill character.
std::string setting(uint16_t id, uint32_t v) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(v);
}

// Makes binary mismatches readable in a failure message. Going through unsigned char keeps bytes
// from 0x80 up from becoming negative indexes.
std::string hex(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The 24 bytes a client must send first; the preface tests cut it at 10 and at 23.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The client sends nothing after the handshake, so this also shows that the server speaks first
// and does not wait for the preface.
TEST(ConnTest, AnnouncesSettingsThenConnectionWindow) {
  ASSERT_NE(serverContext(), nullptr);
  Server srv(echo());
  auto c = dial(srv);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ALPN(), "h2");
  // Five settings of six bytes make the 30 in the first header; with the window update the
  // greeting is 9 + 30 + 9 + 4 = 52 bytes. The connection window starts at 65535 by the protocol,
  // and 65535 + 983041 = 1048576, the same size as the announced stream window.
  const std::string want = frameHeader(30, 0x4, 0, 0) + setting(0x5, 1048576) + setting(0x3, 250) +
                           setting(0x6, 1048896) + setting(0x1, 4096) + setting(0x4, 1048576) +
                           frameHeader(4, 0x8, 0, 0) + u32(983041);
  EXPECT_EQ(hex(c->ReadRaw(want.size(), 5s)), hex(want));
  EXPECT_EQ(srv.States(), std::vector<http::ConnState>{http::ConnState::kActive});
}

// A wrong preface is logged with the bytes received, while a client that leaves or stalls partway
// ends the connection without a log line. In no case may the handler run.
TEST(ConnTest, PrefaceFailures) {
  ASSERT_NE(serverContext(), nullptr);
  struct Case {
    std::string what;
    std::string send;
    bool hang_up;     // the client closes after sending
    std::string log;  // expected line after the address; empty: no line at all
  };
  // The log quotes 24 bytes, the length of the preface, and not the whole input: the 27-byte
  // HTTP/1 request is cut after "Host: a\r". In the second case 23 bytes are right and only the
  // last differs, so a check of a mere prefix would miss it.
  const Case cases[] = {
      {"HTTP/1 request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false,
       ": bogus greeting \"GET / HTTP/1.1\\r\\nHost: a\\r\"\n"},
      {"one wrong byte", kPreface.substr(0, 23) + std::string(1, '\0'), false,
       ": bogus greeting \"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\x00\"\n"},
      {"client hangs up mid-preface", kPreface.substr(0, 10), true, ""},
      {"preface limit passes", kPreface.substr(0, 10), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so that Finished() and Calls() speak of this connection alone.
    Server srv(echo(), Limits{.Preface = 300ms});
    testing::internal::CaptureStderr();
    auto client = dial(srv);
    ASSERT_NE(client, nullptr);
    // Copied now because the hang-up case destroys the client before the log is checked.
    std::string addr = client->LocalAddr();
    // Take the server's SETTINGS first, so the hang-up is a clean close.
    client->ReadRaw(52, 5s);
    ASSERT_TRUE(client->SendRaw(c.send));
    if (c.hang_up) {
      client.reset();
    } else {
      EXPECT_TRUE(client->WaitClosed(10s));
    }
    // The log may be taken only once the connection's coroutine is through; before that the line
    // might not have been written.
    EXPECT_TRUE(waitFor([&] { return srv.Finished() == 1; }));
    std::string log = testing::internal::GetCapturedStderr();
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(" http2: server: error reading preface from client " + addr + c.log),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(srv.Calls(), 0);
  }
}

// The preface is complete but no SETTINGS frame follows, so the 200 ms settings limit is what must
// end the connection, and not the preface limit.
TEST(ConnTest, ClosesWithoutClientSettings) {
  ASSERT_NE(serverContext(), nullptr);
  Server srv(echo(), Limits{.Settings = 200ms});
  testing::internal::CaptureStderr();
  auto c = dial(srv);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendRaw(kPreface));
  EXPECT_TRUE(c->WaitClosed(10s));
  EXPECT_TRUE(waitFor([&] { return srv.Finished() == 1; }));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" timeout waiting for SETTINGS frames from " + c->LocalAddr() + "\n"),
            std::string::npos)
      << log;
}

// All cases share one connection, in order. That shows that a rejected or reset stream leaves the
// connection usable for the next one.
TEST(ConnTest, StreamOutcomes) {
  ASSERT_NE(serverContext(), nullptr);
  Server srv(echo());
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  H2Fields big = get("/big");
  // 20 fields of 60000 bytes make 1200000, above the 1048896 the server announces as its header
  // list limit.
  for (int i = 0; i < 20; ++i)
    big.emplace_back("x-big-" + std::to_string(i), std::string(60000, 'b'));
  struct Case {
    std::string what;
    H2Fields fields;
    int status;  // 0: the stream is reset with PROTOCOL_ERROR
    std::string body;
    std::string content_type;
  };
  // With the scheme "https" a path reaches the handler as it was sent; with "http" the target is
  // made absolute from scheme, authority and path. Connection-specific fields get a 400 that names
  // the field, while requests malformed at the protocol level get no answer, only a reset.
  const Case cases[] = {
      {"origin form goes to the handler as such", get("/status"), 200,
       "GET /status host=127.0.0.1:9 len=0", "text/plain; charset=utf-8"},
      {"absolute path", get("http://127.0.0.1:8/a?b"), 200,
       "GET http://127.0.0.1:8/a?b host=127.0.0.1:9 len=0", "text/plain; charset=utf-8"},
      {"browser style", get("/page?q", "http"), 200,
       "GET http://127.0.0.1:9/page?q host=127.0.0.1:9 len=0", "text/plain; charset=utf-8"},
      {"connection field",
       [] {
         auto f = get("/");
         f.emplace_back("connection", "close");
         return f;
       }(),
       400, "request header \"Connection\" is not valid in HTTP/2\n", "text/plain; charset=utf-8"},
      {"te other than trailers",
       [] {
         auto f = get("/");
         f.emplace_back("te", "gzip");
         return f;
       }(),
       400, "request header \"TE\" may only be \"trailers\" in HTTP/2\n",
       "text/plain; charset=utf-8"},
      {"header list over the limit", big, 431,
       "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>",
       "text/html; charset=utf-8"},
      {"unknown scheme", get("/", "ftp"), 0, "", ""},
      {"upper-case field name",
       [] {
         auto f = get("/");
         f.emplace_back("X-Upper", "1");
         return f;
       }(),
       0, "", ""},
  };
  // Grows only with the cases that expect 200, so it stops at 3 and the later cases must leave the
  // handler's count there.
  int want_calls = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    int32_t id = c->Submit(tc.fields);
    ASSERT_GT(id, 0);
    const e2e::H2Stream& s = c->Await(id);
    ASSERT_TRUE(s.Closed);
    if (tc.status == 0) {
      EXPECT_TRUE(s.Reset);
      EXPECT_EQ(s.ResetCode, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    } else {
      EXPECT_FALSE(s.Reset);
      EXPECT_EQ(s.Status, tc.status);
      EXPECT_EQ(s.Body, tc.body);
      EXPECT_EQ(s.Header("content-type"), tc.content_type);
      EXPECT_EQ(s.Header("content-length"), std::to_string(tc.body.size()));
      EXPECT_NE(s.Header("date"), "");
      if (tc.status == 400) {
        EXPECT_EQ(s.Header("x-content-type-options"), "nosniff");
      }
    }
    if (tc.status == 200) ++want_calls;
    EXPECT_EQ(srv.Calls(), want_calls);  // the server's own answers bypass the handler
  }
  EXPECT_FALSE(c->GoAway);
}

// The frames a stream passes through (its hand-over, the handler's call, the answer's write,
// the connection's reads and writes) stay small enough for asio to recycle them: one grown
// past its limit costs an allocation per stream.
TEST(ConnTest, FramesOfAStreamAreRecycled) {
  ASSERT_NE(serverContext(), nullptr);
  Server srv(echo());
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  auto one = [&] { return c->Await(c->Submit(get("/x"))).Status == 200; };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(one());  // the caches fill
  const long before = framecheck::unrecyclable_blocks.load();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(one());
  EXPECT_EQ(framecheck::unrecyclable_blocks.load() - before, 0);
}

TEST(ConnTest, ServesStreamsConcurrently) {
  ASSERT_NE(serverContext(), nullptr);
  constexpr int kStreams = 6;
  // Every handler waits until all streams have arrived: served one at a time, none would end.
  auto arrived = std::make_shared<int>(0);
  // Points at timers inside handlers suspended in async_wait. Handlers of one connection share its
  // strand, so neither this list nor the counter needs a lock.
  auto gates = std::make_shared<std::vector<asio::steady_timer*>>();
  Server srv([arrived, gates](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    asio::steady_timer gate(co_await asio::this_coro::executor, 10s);
    // The sixth arrival does not wait; it cancels the five timers before it, which resumes their
    // handlers.
    if (++*arrived == kStreams) {
      for (auto* g : *gates) g->cancel();
    } else {
      gates->push_back(&gate);
      co_await gate.async_wait(use_result);
    }
    // If the streams do not overlap, the 10 s gate runs out and the body says "alone". The client
    // waits 15 s, longer than the gate, so it gets to see that answer.
    co_await writeText(w, *arrived == kStreams ? "together" : "alone");
  });
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(c->Submit(get("/" + std::to_string(i))));
  for (int32_t id : ids) {
    const e2e::H2Stream& s = c->Await(id, 15s);
    EXPECT_EQ(s.Status, 200);
    EXPECT_EQ(s.Body, "together");
  }
}

// Sends a body larger than the window in two parts, with its end held back, to show that the
// handler reads while the client is still sending and that reading lets more data in.
TEST(ConnTest, StreamsRequestBodyWithFlowControl) {
  ASSERT_NE(serverContext(), nullptr);
  auto received = std::make_shared<std::atomic<size_t>>(0);
  Server srv([received](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    std::vector<char> buf(32768);
    uint64_t sum = 0;
    while (true) {
      // Reads until an error. eof is the normal end of the body; another error is written into the
      // answer, where the comparison shows it.
      auto [ec, n] = co_await r.Body->Read(asio::buffer(buf));
      if (ec) {
        if (ec != asio::error::eof) co_await writeText(w, "error " + ec.message());
        break;
      }
      for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(buf[i]);
      *received += n;
    }
    co_await writeText(w, "len=" + std::to_string(r.ContentLength) + " got=" +
                              std::to_string(received->load()) + " sum=" + std::to_string(sum));
  });
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  H2Fields post = get("/upload");
  post[0].second = "POST";
  // More than the connection window, so the handler's reads must reopen it.
  const std::string first(100000, 'a'), rest(3 << 20, 'b');
  int32_t id = c->Submit(post, first, false);
  // The handler sees the first part before the client has ended the body.
  ASSERT_TRUE(c->RunUntil([&] { return received->load() >= first.size(); }, 10s));
  c->SendData(id, rest, true);
  const e2e::H2Stream& s = c->Await(id, 30s);
  EXPECT_EQ(s.Status, 200);
  // The byte sum detects lost or altered data that a count would miss: 97 * 100000 + 98 * 3145728
  // = 317981344. The length is -1 because the request declares none.
  uint64_t sum = uint64_t{'a'} * first.size() + uint64_t{'b'} * rest.size();
  EXPECT_EQ(s.Body, "len=-1 got=" + std::to_string(first.size() + rest.size()) +
                        " sum=" + std::to_string(sum));
}

// The handler's first body read is what must bring out the interim 100. Its answer also shows that
// the Expect field is no longer among the headers it sees.
TEST(ConnTest, ContinueWhenHandlerReadsBody) {
  ASSERT_NE(serverContext(), nullptr);
  Server srv([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    std::string body(64, '\0');
    auto [ec, n] = co_await r.Body->Read(asio::buffer(body));
    body.resize(n);
    co_await writeText(w, body + (r.Headers.Has("Expect") ? " expect" : " no-expect"));
  });
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  H2Fields post = get("/upload");
  post[0].second = "POST";
  post.emplace_back("expect", "100-continue");
  // No body and no end of stream: the request stays open, so the handler's read has to wait.
  int32_t id = c->Submit(post, std::nullopt, false);
  // The client holds the body back until the interim answer.
  ASSERT_TRUE(c->RunUntil([&] { return !c->Stream(id).Interim.empty(); }));
  EXPECT_EQ(c->Stream(id).Interim, std::vector<int>{100});
  c->SendData(id, "hello", true);
  const e2e::H2Stream& s = c->Await(id);
  EXPECT_EQ(s.Status, 200);
  EXPECT_EQ(s.Body, "hello no-expect");
}

// A reset by the client must reach a handler that is merely waiting, through the request's
// cancellation slot.
TEST(ConnTest, ClientResetCancelsRequest) {
  ASSERT_NE(serverContext(), nullptr);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Server srv([=](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
    *started = true;
    co_await sleepOn(r, 20s, cancelled.get());
  });
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  int32_t id = c->Submit(get("/wait"));
  ASSERT_TRUE(c->RunUntil([&] { return started->load(); }));
  c->Reset(id, NGHTTP2_CANCEL);
  // This waits 10 s at most, less than the handler's 20 s sleep, so only a cancellation can
  // satisfy it.
  EXPECT_TRUE(waitFor([&] { return cancelled->load(); }));
  // The connection goes on.
  auto c2 = session(srv);
  ASSERT_NE(c2, nullptr);
  EXPECT_FALSE(c->GoAway);
}

// The handler never answers, so the 200 ms limit must both reset the stream and cancel the
// request.
TEST(ConnTest, StreamWriteLimitResetsStream) {
  ASSERT_NE(serverContext(), nullptr);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Server srv(
      [=](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
        co_await sleepOn(r, 20s, cancelled.get());
      },
      Limits{.StreamWrite = 200ms});
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  const e2e::H2Stream& s = c->Await(c->Submit(get("/slow")));
  EXPECT_TRUE(s.Reset);
  EXPECT_EQ(s.ResetCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_TRUE(waitFor([&] { return cancelled->load(); }));
}

TEST(ConnTest, HandlerFaultResetsOnlyItsStream) {
  ASSERT_NE(serverContext(), nullptr);
  Server srv([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.Target.Path == "/boom") throw std::runtime_error("boom");
    if (r.Target.Path == "/status") w.WriteHeader(1000);
    co_await writeText(w, "fine");
  });
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  // A thrown fault and a status out of range are the same kind of fault.
  struct Case {
    std::string path, fault;
  };
  const Case cases[] = {{"/boom", "boom"}, {"/status", "invalid WriteHeader code 1000"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    testing::internal::CaptureStderr();
    const e2e::H2Stream& bad = c->Await(c->Submit(get(tc.path)));
    // Taken as soon as the client has seen the reset, so the server must log the fault before its
    // reset goes out.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bad.Reset);
    EXPECT_EQ(bad.ResetCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
    EXPECT_NE(log.find(" http2: panic serving " + c->LocalAddr() + ": " + tc.fault + "\n"),
              std::string::npos)
        << log;
  }
  // Same connection as the two faults above, which must not have harmed it.
  const e2e::H2Stream& good = c->Await(c->Submit(get("/ok")));
  EXPECT_EQ(good.Status, 200);
  EXPECT_EQ(good.Body, "fine");
  EXPECT_FALSE(c->GoAway);
}

// An answer its handler marks cut ends in RST_STREAM INTERNAL_ERROR after the bytes written,
// never in END_STREAM; a body held whole gets no length; the other streams are served.
TEST(ConnTest, CutAnswerIsResetAfterItsBytes) {
  ASSERT_NE(serverContext(), nullptr);
  const std::string big(100000, 'b');
  Server srv([big](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    const std::string path = r.Target.Path;
    if (path == "/whole") {
      co_await writeText(w, "whole");
      co_return;
    }
    w.WriteHeader(200);
    if (path == "/small") co_await writeText(w, "part");
    if (path == "/big") co_await writeText(w, big);
    w.Abort();
    std::error_code after = co_await w.Write(asio::buffer("more", 4));
    EXPECT_TRUE(after) << "a write after the cut went through";
  });
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* what;
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"nothing written: the head, then the reset", "GET", "/none", 200, ""},
      {"held whole: no content-length", "GET", "/small", 200, "part"},
      {"past the stream buffer", "GET", "/big", 200, big},
      {"HEAD: no body to let out, reset at once", "HEAD", "/head", 0, ""},
  };
  std::vector<int32_t> ids;
  for (const Case& cs : cases) {
    H2Fields f = get(cs.path);
    f[0].second = cs.method;
    ids.push_back(c->Submit(f));
  }
  const int32_t whole = c->Submit(get("/whole"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const e2e::H2Stream& s = c->Await(ids[i]);
    EXPECT_EQ(s.Status, cases[i].status);
    EXPECT_EQ(s.Header("content-length"), "");
    EXPECT_TRUE(s.Body == cases[i].body) << s.Body.size() << " body bytes";
    EXPECT_TRUE(s.Reset);
    EXPECT_EQ(s.ResetCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  }
  const e2e::H2Stream& s = c->Await(whole);
  EXPECT_EQ(s.Body, "whole");
  EXPECT_FALSE(s.Reset);
}

TEST(ConnTest, ShutdownLetsOpenStreamFinish) {
  ASSERT_NE(serverContext(), nullptr);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  Server srv(
      [=](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        *started = true;
        // Polls for the test's release for at most 2000 * 5 ms, about 10 s, so a failed test does
        // not leave the handler looping.
        for (int i = 0; i < 2000 && !*release; ++i) co_await sleepFor(5ms);
        co_await writeText(w, "finished");
      },
      Limits{.CloseDelay = 100ms});
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  int32_t id = c->Submit(get("/long"));
  ASSERT_TRUE(c->RunUntil([&] { return started->load(); }));
  srv.Shutdown();
  // GOAWAY must come while the stream is still open, and must name it as the last one accepted;
  // the client then knows that its request will be answered.
  ASSERT_TRUE(c->RunUntil([&] { return c->GoAway; }));
  EXPECT_EQ(c->GoAwayCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(c->GoAwayLastStream, id);
  EXPECT_FALSE(c->Stream(id).Closed);
  *release = true;
  const e2e::H2Stream& s = c->Await(id);
  EXPECT_EQ(s.Status, 200);
  EXPECT_EQ(s.Body, "finished");
  // Once the last stream is done the server closes by itself, after the shortened close delay.
  EXPECT_TRUE(c->WaitClosed(10s));
}

TEST(ConnTest, IdleConnectionGetsGoAway) {
  ASSERT_NE(serverContext(), nullptr);
  Server srv(echo(), Limits{.Idle = 300ms, .CloseDelay = 100ms});
  auto c = session(srv);
  ASSERT_NE(c, nullptr);
  // A stream in between moves the idle limit; the GOAWAY names it as the last one.
  int32_t id = c->Submit(get("/"));
  EXPECT_EQ(c->Await(id).Status, 200);
  ASSERT_TRUE(c->RunUntil([&] { return c->GoAway; }, 10s));
  EXPECT_EQ(c->GoAwayCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(c->GoAwayLastStream, id);
  EXPECT_TRUE(c->WaitClosed(10s));
}

// Back-pressure: while the client opens no window, the handler's writes must stall and not pile up
// in memory.
TEST(ConnTest, SlowClientHoldsWriterBack) {
  ASSERT_NE(serverContext(), nullptr);
  // 8388608 bytes are exactly 256 chunks of 32768, so the loop ends on the total and the body size
  // can be compared for equality.
  constexpr size_t kTotal = 8 << 20;
  auto written = std::make_shared<std::atomic<size_t>>(0);
  Server srv([written](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    std::string chunk(32768, 'x');
    while (*written < kTotal) {
      if (co_await w.Write(asio::buffer(chunk))) break;
      *written += chunk.size();
    }
  });
  H2Client::Options slow;
  // The client then gives window back only through Consume.
  slow.AutoWindow = false;
  auto c = session(srv, slow);
  ASSERT_NE(c, nullptr);
  int32_t id = c->Submit(get("/big"));
  ASSERT_TRUE(c->RunUntil([&] { return c->Stream(id).Status != 0; }));
  // The client takes nothing for a while: the handler gets no further than the client's
  // window plus the stream's buffer.
  std::this_thread::sleep_for(300ms);
  // The bound is 65535 + 65536 + 32768 + 4096 = 167935 bytes: the default window, the stream's
  // buffer, one chunk and some slack. Only writes that have completed are counted.
  EXPECT_LE(written->load(), size_t{65535} + 64 * 1024 + 32768 + 4096);
  size_t taken = 0;
  c->RunUntil(
      [&] {
        // The predicate also does the consuming: it returns just the bytes that arrived since the
        // last call. With 40000 received and 0 taken it consumes 40000, which reopens the window
        // for the writer.
        size_t have = c->Stream(id).Body.size();
        if (have > taken) {
          c->Consume(id, have - taken);
          taken = have;
        }
        return c->Stream(id).Closed;
      },
      60s);
  EXPECT_EQ(c->Stream(id).Body.size(), kTotal);
  EXPECT_FALSE(c->Stream(id).Reset);
}

// Raw frames after the client's preface and SETTINGS; the server's GOAWAY code.
TEST(ConnTest, ProtocolErrorsEndWithGoAway) {
  ASSERT_NE(serverContext(), nullptr);
  const std::string get_block = "\x82\x87\x84";  // :method GET, :scheme https, :path /
  std::string rapid_reset;
  // Ids 1, 3, up to 5999: 3000 requests, each reset right after it is opened. Client streams have
  // odd, rising ids.
  for (uint32_t id = 1; id < 2 * 3000; id += 2) {
    rapid_reset += frameHeader(3, 0x1, 0x5, id) + get_block + frameHeader(4, 0x3, 0, id) + u32(8);
  }
  // The flags lack END_HEADERS and the empty continuations never set it, so the header block never
  // ends.
  std::string continuations = frameHeader(3, 0x1, 0x0, 1) + get_block;
  for (int i = 0; i < 2000; ++i) continuations += frameHeader(0, 0x9, 0, 1);
  // One 4000-byte field into the dynamic table, then referenced until the list is some 5 MB.
  std::string bomb =
      get_block + "\x40\x01x\x7f\xa1\x1e" + std::string(4000, 'v') + std::string(1200, '\xbe');
  // The value's length is coded as 127 + 33 + 30 * 128 = 4000. The entry counts 4000 + 1 + 32 =
  // 4033 bytes, so it fits a 4096-byte table, and each following 0xbe byte repeats it. A frame of
  // only 5209 bytes thus unpacks to about 4.8 MB.
  bomb = frameHeader(bomb.size(), 0x1, 0x5, 1) + bomb;
  struct Case {
    std::string what;
    std::string frames;
    uint32_t code;
    bool logged;  // "http2: server connection error" line
  };
  // A code of 0 means that the test accepts whichever error code comes, as long as it is not
  // NO_ERROR. The window case adds the largest increment to a window that is already open, which
  // passes the limit of 2^31 - 1.
  const Case cases[] = {
      {"DATA on stream 0", frameHeader(1, 0x0, 0, 0) + "x", NGHTTP2_PROTOCOL_ERROR, true},
      {"broken header compression", frameHeader(2, 0x1, 0x5, 1) + "\xff\xff",
       NGHTTP2_COMPRESSION_ERROR, true},
      {"connection window overflow", frameHeader(4, 0x8, 0, 0) + u32(0x7fffffff),
       NGHTTP2_FLOW_CONTROL_ERROR, true},
      {"SETTINGS of a bad size", frameHeader(5, 0x4, 0, 0) + "12345", NGHTTP2_FRAME_SIZE_ERROR,
       true},
      {"endless CONTINUATION", continuations, 0, true},
      {"header compression bomb", bomb, NGHTTP2_ENHANCE_YOUR_CALM, true},
      {"rapid resets", rapid_reset, 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Server srv(echo(), Limits{.CloseDelay = 100ms});
    testing::internal::CaptureStderr();
    auto c = dial(srv);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Start());  // preface and SETTINGS; the server's frames go to the session
    // The result is not checked: in the long cases the server may give up before all frames are
    // sent.
    c->SendRaw(tc.frames);
    c->RunUntil([&] { return c->GoAway; }, 10s);
    EXPECT_TRUE(c->WaitClosed(10s));
    EXPECT_TRUE(waitFor([&] { return srv.Finished() == 1; }));
    std::string log = testing::internal::GetCapturedStderr();
    // Fatal, and with the log attached, because the code checked below means nothing without a
    // GOAWAY.
    ASSERT_TRUE(c->GoAway) << log;
    if (tc.code != 0) {
      EXPECT_EQ(c->GoAwayCode, tc.code);
    } else {
      EXPECT_NE(c->GoAwayCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    }
    if (tc.logged) {
      EXPECT_NE(log.find(" http2: server connection error from " + c->LocalAddr() +
                         ": connection error: "),
                std::string::npos)
          << log;
    }
  }
}

TEST(ConnTest, RefusesProhibitedCipherSuite) {
  ASSERT_NE(serverContext(), nullptr);
  Server srv(echo());
  std::string err;
  H2Client::Options old;
  old.MaxTLSVersion = TLS1_2_VERSION;
  old.Ciphers = "ECDHE-ECDSA-AES128-SHA";
  auto c = H2Client::Dial(srv.Port(), &err, old);
  // A failed dial is taken to mean that the suite cannot be negotiated, which leaves nothing to
  // test.
  if (c == nullptr) GTEST_SKIP() << "the TLS context does not offer a CBC suite: " << err;
  const std::string debug = "Prohibited TLS 1.2 Cipher Suite: c009";
  // A GOAWAY frame with last stream 0, the error code and the text as debug data: 8 + 37 = 45
  // bytes after the header.
  const std::string want = frameHeader(8 + debug.size(), 0x7, 0, 0) + u32(0) + u32(0xc) + debug;
  // Asks for one byte more than expected, so the comparison also fails if the server sends
  // anything after the GOAWAY; no SETTINGS may come before it either.
  EXPECT_EQ(c->ReadRaw(want.size() + 1, 5s), want);
  EXPECT_TRUE(c->Closed);
  EXPECT_EQ(srv.Calls(), 0);
}

}  // namespace
}  // namespace kelp::http2
