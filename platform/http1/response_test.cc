#include "platform/http1/response.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "platform/http/chunked.h"
#include "platform/http/date.h"
#include "platform/http/status.h"
#include "platform/http1/parser.h"

namespace kelp::http1 {
namespace {

// A connection whose behaviour is set through its public members before the writer runs. BodyLeft
// is not overridden, so it stays true and the writer asks BodyForcesClose whenever it is about to
// fix the framing.
class FakeSink : public Sink {
 public:
  asio::awaitable<std::error_code> Send(std::string_view data) override {
    // Counted before the failure check, so a failed send counts as well.
    ++sends;
    if (fail) co_return fail;
    sent.append(data);
    co_return std::error_code();
  }
  // Reports the same error as Send. The writer asks here first, so with fail set a Write gives up
  // before it frames or sends anything.
  std::error_code Usable() const override { return fail; }
  bool ShuttingDown() const override { return shutting_down; }
  asio::awaitable<bool> BodyForcesClose(bool handler_done) override {
    // Tells which path fixed the framing: Write passes false while the handler still runs, Finish
    // passes true.
    asked_done = handler_done;
    if (date_turns) {
      // Meanwhile the second turns and another answer of this thread asks for the date.
      const std::time_t seen = std::time(nullptr);
      // The timer uses the executor of the running coroutine, so the wait resumes on the thread
      // that runs the test, whose cached date is the one in question.
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Polls every 10 ms until the clock shows another second, so the wait lasts about a second
      // at most.
      while (std::time(nullptr) == seen) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      // Called for its effect on the cached text; the result is not needed.
      http::HTTPDateNow();
    }
    co_return body_forces_close;
  }

  std::string sent;
  int sends = 0;
  std::error_code fail;
  bool shutting_down = false;
  bool body_forces_close = false;
  bool asked_done = false;
  bool date_turns = false;
};

// Runs one coroutine to its end. The parameter f owns the lambda's captures, and the coroutine
// reaches them through it, so f has to live until io.run() returns.
template <typename F>
void run(F f) {
  asio::io_context io;
  asio::co_spawn(io, f(), [](std::exception_ptr e) {
    // Rethrown here, an exception leaves io.run() and reaches the test. The completion handler is
    // the one place that receives it; without this line it would be lost.
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// The head with the date value replaced by "D", and the body with chunking removed.
struct Answer {
  std::string head, body;
};

// Cuts at the first empty line, so the wire text must not begin with an interim answer. Without an
// empty line the whole text counts as head, which then shows up in the comparison.
Answer split(const std::string& wire) {
  std::size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos) return {wire, ""};
  Answer a{wire.substr(0, end + 4), wire.substr(end + 4)};
  // A date set by the handler is masked in the same way as one the writer adds.
  a.head = std::regex_replace(a.head, std::regex("Date: [^\r]*"), "Date: D");
  if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    http::ChunkedDecoder d(http::kAnswerChunkLimits);
    // Chunk framing only adds bytes, so the decoded body never needs more room than the framed
    // one. A single write of 5000 bytes travels as "1388", a line end, the data, another line end
    // and the last chunk.
    std::string body(a.body.size(), '\0');
    auto st = d.Decode(a.body, body.data(), body.size());
    body.resize(st.Produced);
    // Both a missing last chunk and bytes behind it give the marker text, which matches no
    // expected body.
    a.body = st.Done && st.Consumed == a.body.size() ? body : "<bad chunking>";
  }
  return a;
}

// Each row gives the request facts, the handler's fields and writes, and the exact head they must
// produce. Field order matters: the handler's fields come first, then those the writer adds, in
// its fixed order of date, length, type, connection and transfer coding.
TEST(ResponseTest, Framing) {
  // More than the 2048 bytes held back, so one write forces the framing before the total is known.
  // That leads to chunked on 1.1 and to a close on 1.0, unless the handler gave a length.
  const std::string big(5000, 'x');
  struct Case {
    const char* name;
    std::string method = "GET";
    int minor = 1;
    bool req_close = false, keep_alive10 = false, shutting_down = false, body_close = false;
    int status = 200;
    // Pairs in a list, so that a row can add the same name twice and in a chosen order.
    std::vector<std::pair<std::string, std::string>> fields{};
    std::vector<std::string> writes{};
    std::string head;
    // What Finish must return: whether the connection may carry another request.
    bool keep = true;
  };
  // With "hel" and "lo" all 5 bytes are still held at Finish, so the length is computed there.
  // With a relayed length of 10 and "abcd" written, Finish sees 4 against 10 before it writes the
  // head, so the head can still announce the close. The relayed "Close" row depends on an exact
  // comparison with "close": in capitals the field is passed on and the connection stays open.
  const Case cases[] = {
      {.name = "small body gets length and sniffed type",
       .writes = {"hel", "lo"},
       .head = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
      {.name = "fields sorted, added ones after them",
       .fields = {{"x-b", "2"}, {"A", "1"}, {"X-B", "3"}},
       .writes = {"<html><body>hi"},
       .head = "HTTP/1.1 200 OK\r\nA: 1\r\nX-B: 2\r\nX-B: 3\r\nDate: D\r\nContent-Length: 14\r\n"
               "Content-Type: text/html; charset=utf-8\r\n\r\n"},
      {.name = "empty body: length 0, no type",
       .head = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {.name = "own date, type and encoding kept, nothing sniffed",
       .fields = {{"Date", "yesterday"}, {"Content-Encoding", "gzip"}},
       .writes = {"\x1F\x8B"},
       .head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: D\r\nContent-Length: 2\r\n\r\n"},
      {.name = "large body on 1.1 is chunked",
       .writes = {big},
       .head = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"},
      {.name = "large body with its length is not chunked",
       .fields = {{"Content-Length", "5000"}},
       .writes = {big.substr(0, 3000), big.substr(3000)},
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nDate: D\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
      {.name = "large body on 1.0 ends with the close",
       .minor = 0,
       .writes = {big},
       .head = "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       .keep = false},
      {.name = "1.0 keep-alive with a length stays open",
       .minor = 0,
       .keep_alive10 = true,
       .writes = {"ok"},
       .head = "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n"},
      {.name = "1.0 keep-alive without a length closes, keep-alive field dropped",
       .minor = 0,
       .keep_alive10 = true,
       .fields = {{"Connection", "keep-alive"}},
       .writes = {big},
       .head = "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       .keep = false},
      {.name = "HEAD keeps the relayed length, no body",
       .method = "HEAD",
       .fields = {{"Content-Length", "1234"}, {"Content-Type", "text/html"}},
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: text/html\r\n"
               "Date: D\r\n\r\n"},
      {.name = "HEAD without length gets none",
       .method = "HEAD",
       .head = "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
      {.name = "204 drops length and transfer coding",
       .status = 204,
       .fields = {{"Content-Length", "5"},
                  {"Transfer-Encoding", "chunked"},
                  {"Content-Type", "a/b"}},
       .head = "HTTP/1.1 204 No Content\r\nContent-Type: a/b\r\nDate: D\r\n\r\n"},
      {.name = "304 drops type and length",
       .status = 304,
       .fields = {{"Content-Length", "5"}, {"Content-Type", "a/b"}, {"Etag", "\"1\""}},
       .head = "HTTP/1.1 304 Not Modified\r\nEtag: \"1\"\r\nDate: D\r\n\r\n"},
      {.name = "code without phrase",
       .status = 299,
       .writes = {"x"},
       .head = "HTTP/1.1 299 status code 299\r\nDate: D\r\nContent-Length: 1\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
      {.name = "relayed close is obeyed and kept",
       .fields = {{"Connection", "close"}},
       .head = "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       .keep = false},
      {.name = "relayed Close in capitals has no effect",
       .fields = {{"Connection", "Close"}},
       .head = "HTTP/1.1 200 OK\r\nConnection: Close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {.name = "client close replaces relayed keep-alive",
       .req_close = true,
       .fields = {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}},
       .head = "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nDate: D\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n",
       .keep = false},
      {.name = "relayed field with a close token stays as it is",
       .req_close = true,
       .fields = {{"Connection", "x, close"}},
       .head = "HTTP/1.1 200 OK\r\nConnection: x, close\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       .keep = false},
      {.name = "shutdown closes",
       .shutting_down = true,
       .head = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       .keep = false},
      {.name = "unread request body closes",
       .body_close = true,
       .head = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       .keep = false},
      {.name = "short body against relayed length closes",
       .fields = {{"Content-Length", "10"}},
       .writes = {"abcd"},
       .head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       .keep = false},
      {.name = "101 carries no body and closes",
       .status = 101,
       .fields = {{"Upgrade", "websocket"}},
       .head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nDate: D\r\n"
               "Connection: close\r\n\r\n",
       .keep = false},
      {.name = "line breaks in a value become spaces",
       .fields = {{"X", "a\r\nInjected: 1"}},
       .head = "HTTP/1.1 200 OK\r\nX: a  Injected: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink sink;
    sink.shutting_down = c.shutting_down;
    sink.body_forces_close = c.body_close;
    bool keep = false;
    run([&]() -> asio::awaitable<void> {
      Response w(sink, AnswerContext{.Method = c.method,
                                     .ProtoMajor = 1,
                                     .ProtoMinor = c.minor,
                                     .Close = c.req_close,
                                     .KeepAlive10 = c.keep_alive10});
      for (const auto& [name, value] : c.fields) w.header().Add(name, value);
      w.WriteHeader(c.status);
      for (const std::string& p : c.writes) {
        std::error_code ec = co_await w.Write(asio::buffer(p));
        // Write refuses data when the status permits no body. Inside these coroutines only EXPECT
        // forms can be used: ASSERT forms contain a plain return, which a coroutine may not have.
        EXPECT_EQ(ec == std::error_code(), http::BodyAllowedForStatus(c.status));
      }
      keep = co_await w.Finish();
    });
    Answer a = split(sink.sent);
    EXPECT_EQ(a.head, c.head);
    std::string want_body;
    // For HEAD and for a status without a body nothing may follow the head, whatever the handler
    // wrote.
    if (c.method != "HEAD" && http::BodyAllowedForStatus(c.status)) {
      for (const std::string& p : c.writes) want_body += p;
    }
    EXPECT_EQ(a.body, want_body);
    EXPECT_EQ(keep, c.keep);
  }
}

// A handler that marks its answer cut gets an ending no client takes as whole: no last chunk,
// no length computed from what it held, and the connection closed after what was written.
TEST(ResponseTest, CutAnswerNeverLooksWhole) {
  const std::string big(5000, 'x');
  struct Case {
    const char* name;
    int minor = 1;
    std::vector<std::pair<std::string, std::string>> fields{};
    std::vector<std::string> writes{};
    std::string wire;  // everything sent, Date masked
  };
  const Case cases[] = {
      {.name = "chunked after the head went out: the chunks, no last chunk",
       .writes = {big},
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Transfer-Encoding: chunked\r\n\r\n1388\r\n" +
               big + "\r\n"},
      {.name = "held whole: chunked and closing instead of a computed length",
       .writes = {"hel", "lo"},
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {.name = "nothing written: the head alone",
       .wire = "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"},
      {.name = "relayed length: fewer bytes",
       .fields = {{"Content-Length", "10"}},
       .writes = {"hello"},
       .wire = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nhello"},
      {.name = "1.0: ended by the close, no computed length",
       .minor = 0,
       .writes = {"hello"},
       .wire = "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink sink;
    bool keep = true;
    std::error_code after;
    run([&]() -> asio::awaitable<void> {
      Response w(sink, AnswerContext{.Method = "GET", .ProtoMajor = 1, .ProtoMinor = c.minor});
      for (const auto& [name, value] : c.fields) w.header().Add(name, value);
      w.WriteHeader(200);
      for (const std::string& p : c.writes) {
        std::error_code ec = co_await w.Write(asio::buffer(p));
        EXPECT_FALSE(ec);
      }
      w.Abort();
      after = co_await w.Write(asio::buffer("more", 4));
      keep = co_await w.Finish();
    });
    EXPECT_EQ(std::regex_replace(sink.sent, std::regex("Date: [^\r]*"), "Date: D"), c.wire);
    EXPECT_TRUE(after) << "a write after the cut went through";
    EXPECT_FALSE(keep);
  }
}

// The date is the thread's cached text, renewed once a second: the head takes it after its
// last wait, when neither this thread nor (on a strand) another one can have renewed it.
TEST(ResponseTest, DateTakenAfterTheLastWait) {
  FakeSink sink;
  sink.date_turns = true;
  run([&]() -> asio::awaitable<void> {
    Response w(sink, AnswerContext{.Method = "GET"});
    // With nothing written, Finish itself fixes the framing: it first waits in BodyForcesClose,
    // where the second turns, and only then builds the head.
    co_await w.Finish();
  });
  const std::regex date("Date: ([^\r]*)\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sink.sent, m, date)) << sink.sent;
  const std::time_t now = std::time(nullptr);
  // The clock may have moved on by a second between the head and this reading, so the previous
  // second is accepted as well. The match points into sink.sent, which must stay unchanged until
  // here.
  EXPECT_TRUE(m[1] == http::FormatHTTPDate(now) || m[1] == http::FormatHTTPDate(now - 1)) << m[1];
}

// Follows the two limits in turn: 2048 held body bytes before the framing is chosen, then 4096
// bytes of framed output before a send.
TEST(ResponseTest, HoldsBytesUntilBuffersFill) {
  FakeSink sink;
  run([&]() -> asio::awaitable<void> {
    Response w(sink, AnswerContext{});
    const std::string k100(100, 'a'), k2000(2000, 'b');
    co_await w.Write(asio::buffer(k100));
    EXPECT_FALSE(w.Committed());
    // 100 held bytes and 2000 new ones make 2100, so both leave as one chunk of size 834 in hex.
    // With the head that is still well below 4096 bytes of output.
    co_await w.Write(asio::buffer(k2000));  // past 2048: framing chosen, still gathered
    EXPECT_TRUE(w.Committed());
    EXPECT_FALSE(sink.asked_done);
    // The held body is empty again after the chunk, so these 2000 bytes fit under 2048 and are
    // held without being framed.
    co_await w.Write(asio::buffer(k2000));
    EXPECT_EQ(sink.sends, 0);
    // 2000 and 100 make a second chunk of 2100 bytes, which takes the output past 4096 and causes
    // the first send.
    co_await w.Write(asio::buffer(k100));  // past 4096 of output
    EXPECT_EQ(sink.sends, 1);
    EXPECT_TRUE(co_await w.Finish());
    // The second send carries nothing but the last chunk.
    EXPECT_EQ(sink.sends, 2);
  });
  Answer a = split(sink.sent);
  EXPECT_NE(a.head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(a.body.size(), 4200u);
}

TEST(ResponseTest, LargePiecesGoOutAsWritten) {
  // Pieces of a relayed body with its length: each large one goes out when it is written, a
  // small rest waits for the end, and the bytes on the wire are the same either way.
  FakeSink sink;
  const std::string piece(32768, 'p'), rest(10, 'r');
  run([&]() -> asio::awaitable<void> {
    Response w(sink, AnswerContext{});
    // 3 times 32768 plus 10 gives 98314. Finish reports the connection as reusable only if exactly
    // that many bytes are written.
    w.header().Set("Content-Length", std::to_string(3 * piece.size() + rest.size()));
    w.WriteHeader(200);
    for (int i = 1; i <= 3; ++i) {
      // The first piece shares its send with the head, which is already waiting in the output. For
      // the next two the output is empty and the framing is by length, so they are sent straight
      // from the caller's buffer.
      co_await w.Write(asio::buffer(piece));
      EXPECT_EQ(sink.sends, i);
    }
    // 10 bytes stay in the held body until Finish, which frames them and makes the fourth send.
    co_await w.Write(asio::buffer(rest));
    EXPECT_EQ(sink.sends, 3);
    EXPECT_TRUE(co_await w.Finish());
    EXPECT_EQ(sink.sends, 4);
  });
  Answer a = split(sink.sent);
  EXPECT_EQ(a.head,
            "HTTP/1.1 200 OK\r\nContent-Length: 98314\r\nDate: D\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  // Compared as a bool, so a mismatch prints the size and not some 98000 letters.
  EXPECT_TRUE(a.body == piece + piece + piece + rest) << "body of " << a.body.size() << " bytes";
}

TEST(ResponseTest, WriteFailures) {
  struct Case {
    const char* name;
    std::string length;  // relayed Content-Length, "" for none
    std::error_code sink_fail;
    std::string write;
    std::error_code want;
  };
  // In the first row 5 bytes exceed the declared 3, so the write is refused as a whole, not cut to
  // fit. In the second the sink reports itself unusable before anything is framed.
  const Case cases[] = {
      {"more than the relayed length",
       "3",
       {},
       "abcde",
       std::make_error_code(std::errc::message_size)},
      {"connection failed", "", asio::error::broken_pipe, "abc", asio::error::broken_pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink sink;
    sink.fail = c.sink_fail;
    run([&]() -> asio::awaitable<void> {
      Response w(sink, AnswerContext{});
      if (!c.length.empty()) w.header().Set("Content-Length", c.length);
      EXPECT_EQ(co_await w.Write(asio::buffer(c.write)), c.want);
      if (c.sink_fail) {
        // The writer keeps its first error, so a repeated write returns the same one, and Finish
        // then denies reuse of the connection.
        EXPECT_EQ(co_await w.Write(asio::buffer(c.write)), c.want);
        EXPECT_FALSE(co_await w.Finish());
      }
    });
    if (c.sink_fail) {
      EXPECT_EQ(sink.sent, "");
    }
  }
}

// The answer's fields are fixed by WriteHeader: the handler still sees its own fields after it,
// those the framing removed included, and what it changes then is not sent.
TEST(ResponseTest, FieldsAfterWriteHeader) {
  FakeSink sink;
  run([&]() -> asio::awaitable<void> {
    AnswerContext ctx;
    ctx.Close = true;
    Response w(sink, ctx);
    w.header().Add("Content-Type", "text/plain");
    w.header().Add("Content-Length", "0");
    w.header().Add("Transfer-Encoding", "chunked");
    w.header().Add("Connection", "keep-alive");
    w.header().Add("X-A", "1");
    w.header().Add("X-A", "2");
    w.WriteHeader(304);
    http::Header want;
    want.Add("Content-Type", "text/plain");
    want.Add("Content-Length", "0");
    want.Add("Transfer-Encoding", "chunked");
    want.Add("Connection", "keep-alive");
    want.Add("X-A", "1");
    want.Add("X-A", "2");
    EXPECT_EQ(w.header(), want);
    w.header().Set("X-A", "changed");
    w.header().Add("X-B", "late");
    EXPECT_FALSE(co_await w.Finish());
    EXPECT_EQ(w.header().Get("X-A"), "changed");
  });
  EXPECT_EQ(split(sink.sent).head,
            "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\nX-A: 2\r\nDate: D\r\nConnection: "
            "close\r\n\r\n");
}

TEST(ResponseTest, ParsedFieldsGoOutAsFoundAndChangedOnesAreMended) {
  // A header as a parser found it is copied out as it is; one changed since is judged field by
  // field again: a name that is no token is left out, a line break in a value becomes a space.
  auto answer = [](bool change) {
    FakeSink sink;
    run([&]() -> asio::awaitable<void> {
      Response w(sink, AnswerContext{});
      http::HeaderBuilder b;
      b.Add("content-length", "2");
      b.Add("X-Found", "as  it\tis");
      w.header() = b.BuildChecked();
      if (change) {
        w.header().SetAsGiven("Bad Name", http::FieldValues{"x"});
        w.header().SetAsGiven("X-Split", http::FieldValues{"a\r\nInjected: 1"});
      }
      co_await w.Write(asio::buffer("ok", 2));
      EXPECT_TRUE(co_await w.Finish());
    });
    return split(sink.sent).head;
  };
  EXPECT_EQ(answer(false),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Found: as  it\tis\r\nDate: D\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(answer(true),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Found: as  it\tis\r\n"
            "X-Split: a  Injected: 1\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "\r\n");
}

TEST(ResponseTest, StatusOutOfRangeThrows) {
  FakeSink sink;
  Response w(sink, AnswerContext{});
  // 99 and 1000 lie just outside the accepted range of 100 to 999. The check comes before any
  // change to the writer, so one writer serves all the codes and the valid call further down.
  for (int code : {0, 99, 1000}) {
    SCOPED_TRACE(code);
    EXPECT_THROW(w.WriteHeader(code), std::invalid_argument);
  }
  // Still a fault once the header is fixed, though the call would otherwise be ignored.
  w.WriteHeader(200);
  EXPECT_THROW(w.WriteHeader(1000), std::invalid_argument);
}

TEST(ResponseTest, ContinueOnlyBeforeTheHeader) {
  FakeSink sink;
  run([&]() -> asio::awaitable<void> {
    Response w(sink, AnswerContext{});
    co_await w.SendContinue();
    // The interim answer is sent at once, without waiting for a buffer to fill, because the client
    // may hold its body back until it arrives.
    EXPECT_EQ(sink.sent, "HTTP/1.1 100 Continue\r\n\r\n");
    // 3000 bytes exceed the 2048 held back, so this write fixes the header, and the SendContinue
    // after it must do nothing.
    const std::string big(3000, 'z');
    co_await w.Write(asio::buffer(big));
    co_await w.SendContinue();
    co_await w.Finish();
  });
  // The first "100 Continue" starts at offset 9, so a search from 20 passes over it and would find
  // only a second one.
  EXPECT_EQ(sink.sent.find("100 Continue", 20), std::string::npos);
}

}  // namespace
}  // namespace kelp::http1
