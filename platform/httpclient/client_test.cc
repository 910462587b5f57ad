/*
 * Checks what an HTTP client writes to the wire and how it reads the answers, byte for byte. Where
 * an origin takes part, its script reads the raw request and sends literal answer bytes, while the
 * client's exchange runs on the fixture's io_context and comes back as a response plus the body
 * read from it. A failure up to the end of the header shows as an error in place of the response;
 * a later one leaves the response intact and ends the body with an error. Scripts capture the
 * test's locals by reference, so whatever a script uses is declared before its origin and outlives
 * it.
 */
#include "platform/httpclient/client.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "platform/httpclient/testorigin.h"
#include "platform/util/gzip_testing.h"

namespace kelp::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::DoAndRead;
using testing::MustRequest;
using testing::Origin;
using testing::Peer;
using testing::RunIo;
using testing::TextBody;

// Replaces from left to right and steps over the text just inserted, so a replacement that itself
// contains the pattern is not expanded again. The pattern must not be empty: an empty one matches
// at every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Records every request and answers each with 204, keeping the connection open.
struct Recorder {
  // Guards requests, which the origin's script appends to while the test reads it through Last.
  std::mutex mu;
  std::vector<std::string> requests;

  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // origin that runs it. It serves requests on one connection until a read comes back empty or a
  // send fails.
  Origin::Script Script() {
    return [this](Peer& p) {
      for (;;) {
        std::string req = p.ReadRequest();
        if (req.empty()) return;
        {
          std::lock_guard lock(mu);
          // Stored before the answer goes out: once the client holds its 204, Last already returns
          // the request that was answered. The inner scope drops the lock before the send, which
          // may block.
          requests.push_back(req);
        }
        if (!p.Send("HTTP/1.1 204 No Content\r\n\r\n")) return;
      }
    };
  }
  // Returns a copy made under the lock, so the caller's string is unaffected by later requests.
  // Empty when nothing has been recorded yet.
  std::string Last() {
    std::lock_guard lock(mu);
    return requests.empty() ? "" : requests.back();
  }
};

// Googletest builds a new fixture for each test, so exchanges share an io_context within a test
// but not between tests.
class ClientTest : public ::testing::Test {
 protected:
  // Runs one exchange to its end before returning, so a test can check the outcome and what the
  // origin saw without further waiting. The request is moved in; a test that wants to look at its
  // body afterwards keeps its own shared pointer.
  testing::Exchange run(Client& c, OutgoingRequest req) {
    return RunIo(io_, DoAndRead(c, std::move(req)));
  }
  asio::io_context io_;
};

// Compares the complete request text, so field order, letter case and blank lines all count. One
// client and one origin serve the whole table, which lets the end of the test check that the
// connection was reused.
TEST_F(ClientTest, RequestWireForm) {
  Recorder rec;
  Origin origin(rec.Script());
  Client client(ClientSettings{});
  struct Case {
    std::string_view name;
    std::string method, userinfo, path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    // The length given to the client, which need not be known: -1 leaves it undeclared, and the
    // expected text then shows either chunked framing or, for a GET whose body proves empty, no
    // framing at all.
    int64_t length;
    std::string want;  // {H} stands for the origin's host:port
    // Most bytes the body hands out per read. The default exceeds all bodies here, so they go out
    // in one piece; with 2, "hello" is read as "he", "ll", "o" and each read becomes a chunk of
    // its own.
    std::size_t piece = 1 << 20;
    // How long the body holds back its data. With 400ms the client has stopped waiting to learn
    // whether the body is empty and has committed to chunked framing, so even an empty body is
    // sent as the closing zero chunk.
    std::chrono::milliseconds delay = 0ms;
  };
  // The two lines the client adds by itself. They are kept apart because cases drop or replace
  // them independently.
  const std::string ua = "User-Agent: kelp-proxy/1\r\n";
  const std::string gz = "Accept-Encoding: gzip\r\n";
  // The expected order is Host, User-Agent, framing field, Authorization made from the URL, the
  // caller's fields sorted by name, and last the client's own Accept-Encoding. Repeated fields
  // keep the order they were added in, as with the two Accept lines. Cleaning a value trims blanks
  // at its ends and turns CR and LF into one space each, so a value with CR LF between a and b
  // arrives with two spaces there and cannot start a new header line.
  const Case cases[] = {
      {"origin form, target's host, sorted fields, gzip last",
       "GET",
       "",
       "/a%2Fb?x=1",
       {{"Host", "elsewhere"}, {"Accept", "a"}, {"Accept", "b"}, {"Cache-Control", "no-cache"}},
       "",
       0,
       "GET /a%2Fb?x=1 HTTP/1.1\r\nHost: {H}\r\n" + ua +
           "Accept: a\r\nAccept: b\r\nCache-Control: no-cache\r\n" + gz + "\r\n"},
      {"empty path",
       "GET",
       "",
       "",
       {},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + ua + gz + "\r\n"},
      {"empty query kept",
       "GET",
       "",
       "/p?",
       {},
       "",
       0,
       "GET /p? HTTP/1.1\r\nHost: {H}\r\n" + ua + gz + "\r\n"},
      {"credentials from userinfo",
       "GET",
       "op:s3cret@",
       "/x",
       {{"X-A", "1"}},
       "",
       0,
       "GET /x HTTP/1.1\r\nHost: {H}\r\n" + ua + "Authorization: Basic b3A6czNjcmV0\r\nX-A: 1\r\n" +
           gz + "\r\n"},
      {"userinfo decoded, no password",
       "GET",
       "a%20b@",
       "/",
       {},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Authorization: Basic YSBiOg==\r\n" + gz + "\r\n"},
      {"client Authorization wins",
       "GET",
       "op:s3cret@",
       "/",
       {{"Authorization", "Bearer t"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Authorization: Bearer t\r\n" + gz + "\r\n"},
      {"HEAD asks for no gzip",
       "HEAD",
       "",
       "/",
       {},
       "",
       0,
       "HEAD / HTTP/1.1\r\nHost: {H}\r\n" + ua + "\r\n"},
      {"Range asks for no gzip",
       "GET",
       "",
       "/",
       {{"Range", "bytes=0-1"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Range: bytes=0-1\r\n\r\n"},
      {"client Accept-Encoding goes instead",
       "GET",
       "",
       "/",
       {{"Accept-Encoding", "br"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Accept-Encoding: br\r\n\r\n"},
      {"empty User-Agent means none",
       "GET",
       "",
       "/",
       {{"User-Agent", ""}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + gz + "\r\n"},
      {"client User-Agent",
       "GET",
       "",
       "/",
       {{"User-Agent", "curl/8"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: {H}\r\nUser-Agent: curl/8\r\n" + gz + "\r\n"},
      {"POST without body declares zero",
       "POST",
       "",
       "/",
       {},
       "",
       0,
       "POST / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Content-Length: 0\r\n" + gz + "\r\n"},
      {"DELETE without body declares nothing",
       "DELETE",
       "",
       "/",
       {},
       "",
       0,
       "DELETE / HTTP/1.1\r\nHost: {H}\r\n" + ua + gz + "\r\n"},
      {"declared length",
       "POST",
       "",
       "/f",
       {{"Expect", "100-continue"}},
       "hello",
       5,
       "POST /f HTTP/1.1\r\nHost: {H}\r\n" + ua + "Content-Length: 5\r\nExpect: 100-continue\r\n" +
           gz + "\r\nhello"},
      {"undeclared length goes chunked as read",
       "PUT",
       "",
       "/",
       {},
       "hello",
       -1,
       "PUT / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Transfer-Encoding: chunked\r\n" + gz +
           "\r\n2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n",
       2},
      {"GET with an undeclared empty body",
       "GET",
       "",
       "/",
       {},
       "",
       -1,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + ua + gz + "\r\n"},
      {"GET with an undeclared body",
       "GET",
       "",
       "/",
       {},
       "abc",
       -1,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Transfer-Encoding: chunked\r\n" + gz +
           "\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"GET whose body starts after the short wait",
       "OPTIONS",
       "",
       "/",
       {},
       "abc",
       -1,
       "OPTIONS / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Transfer-Encoding: chunked\r\n" + gz +
           "\r\n3\r\nabc\r\n0\r\n\r\n",
       1 << 20,
       400ms},
      {"GET whose empty body ends after the short wait",
       "SEARCH",
       "",
       "/",
       {},
       "",
       -1,
       "SEARCH / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Transfer-Encoding: chunked\r\n" + gz +
           "\r\n0\r\n\r\n",
       1 << 20,
       400ms},
      {"client framing fields dropped, values cleaned",
       "GET",
       "",
       "/",
       {{"Content-Length", "3"},
        {"Transfer-Encoding", "chunked"},
        {"Trailer", "X"},
        {"X-Spaced", " \ta\r\nb \t"},
        {"Proxy-Connection", "keep-alive"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: {H}\r\n" + ua + "Proxy-Connection: keep-alive\r\n" +
           "X-Spaced: a  b\r\n" + gz + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new body for each case, since its closed flag is checked below and must not carry over.
    // The test keeps a share of it because the request is moved away.
    auto body = std::make_shared<TextBody>(c.body, c.piece, c.delay);
    auto req =
        MustRequest(c.method, "http://" + c.userinfo + origin.HostPort() + c.path, body, c.length);
    // Add rather than a replacing call, so that a name listed twice reaches the client as two
    // values.
    for (const auto& [k, v] : c.fields) req.Headers.Add(k, v);
    auto x = run(client, std::move(req));
    ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
    EXPECT_EQ(x.Resp->Status, 204);
    // The placeholder is filled in here because the origin's port is known only once it is
    // listening. Cases run one after another, so the last recorded request belongs to this case.
    EXPECT_EQ(rec.Last(), replaceAll(c.want, "{H}", origin.HostPort()));
    // The client must close the request body after a successful exchange too, including when the
    // declared length is 0.
    EXPECT_TRUE(body->closed);
  }
  EXPECT_EQ(origin.Accepted(), 1);  // one kept-alive connection served every case
}

// An IPv6 literal must keep its square brackets in the Host field; without them its colons could
// not be told from the one before the port. The machine running the test needs an IPv6 loopback
// address.
TEST_F(ClientTest, IPv6Destination) {
  Recorder rec;
  Origin origin(rec.Script(), "::1");
  Client client(ClientSettings{});
  auto x = run(client, MustRequest("GET", origin.Base() + "/v6"));
  ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
  EXPECT_EQ(rec.Last(), "GET /v6 HTTP/1.1\r\nHost: [::1]:" + std::to_string(origin.Port()) +
                            "\r\nUser-Agent: kelp-proxy/1\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST_F(ClientTest, BodiesStreamInPieces) {
  // A body larger than any piece travels in reads of at most 32 KiB each way.
  std::string big(1 << 20, '\0');
  // The letters run a, h, o, v, c and so on, repeating every 26 bytes because 7 and 26 have no
  // common factor. A 32 KiB piece is 8 bytes more than a multiple of 26, so a piece that is lost
  // or swapped with its neighbour shifts the pattern and the comparison fails.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  std::mutex mu;
  std::string received;
  Origin origin([&](Peer& p) {
    std::string req = p.ReadRequest();
    {
      std::lock_guard lock(mu);
      // The 4 skips the blank line's own CR LF CR LF. What follows is the bare body, since the
      // length is declared and no chunk framing is mixed in.
      received = req.substr(req.find("\r\n\r\n") + 4);
    }
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  Client client(ClientSettings{});
  auto body = std::make_shared<TextBody>(big);
  // Declaring the length matters here: with chunked framing the received bytes would not equal the
  // original text.
  auto x = run(client, MustRequest("POST", origin.Base() + "/up", body, big.size()));
  ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(x.Body.Data == big);
  EXPECT_FALSE(x.Body.Err);
  // The largest buffer the client offered the body in one read. At 32 KiB, the 1 MiB body takes at
  // least 32 reads, so it cannot have been loaded whole.
  EXPECT_LE(body->largest_ask, 32u * 1024);
  std::lock_guard lock(mu);
  EXPECT_TRUE(received == big);
}

// Feeds literal answers to the client and checks status, length, body and fields, or the exact
// error text. Each answer is sent both in one piece and byte by byte, because the parser must not
// depend on where reads happen to split the data.
TEST_F(ClientTest, Answers) {
  struct Case {
    std::string_view name;
    std::string method, answer;
    std::string err;  // the failed exchange's cause; empty when it succeeds
    int status = 0;
    std::string body = "";
    std::string body_err = "";  // message of the error that ends the body
    // The length the client reports, not necessarily the one on the wire: -1 for chunked and
    // read-until-close bodies, the declared 10 for HEAD, but 0 for a 304 that declares 10.
    int64_t length = -1;
    std::vector<std::pair<std::string, std::string>> fields = {};  // first values expected
    // Fields that must not reach the caller: framing fields and trailers of a chunked answer, and
    // fields that came with an interim answer.
    std::vector<std::string> absent = {};
  };
  // Two rules are easy to miss. Chunked framing overrides a Content-Length, so the declared 99 is
  // ignored and the body is the 5 and 6 bytes of the two chunks. A fault in the status line or
  // header fails the exchange, while a bad chunk size or an early close in the body still yields
  // status 200 and the bytes received so far, with the error at the end of the body.
  const Case cases[] = {
      {"declared length",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "",
       200,
       "hello",
       "",
       5,
       {{"Content-Length", "5"}}},
      {"own reason phrase, bare line feeds",
       "GET",
       "HTTP/1.1 299 Fine\nX-A: 1\n\nxyz",
       "",
       299,
       "xyz",
       "",
       -1,
       {{"X-A", "1"}}},
      {"chunked: framing fields and trailers dropped",
       "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nContent-Length: 99"
       "\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
       "",
       200,
       "hello world",
       "",
       -1,
       {},
       {"Transfer-Encoding", "Content-Length", "Trailer", "X-Sum"}},
      {"body until close", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil close", "", 200, "until close"},
      {"HTTP/1.0 answer", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "", 200, "ok",
       "", 2},
      {"interim answers consumed",
       "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "",
       200,
       "ok",
       "",
       2,
       {},
       {"Link"}},
      {"sixteen interim answers are taken", "GET",
       [] {
         std::string a;
         // Sixteen is the largest number of interim answers accepted, so the final 200 must still
         // be reached.
         for (int i = 0; i < 16; ++i) a += "HTTP/1.1 103 Early Hints\r\n\r\n";
         return a + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
       }(),
       "", 200, "ok", "", 2},
      {"a seventeenth fails the exchange", "GET",
       [] {
         std::string a;
         // One more than the limit, so the exchange fails although a valid 200 follows. These are
         // 100s where the case above sends 103s: both kinds count.
         for (int i = 0; i < 17; ++i) a += "HTTP/1.1 100 Continue\r\n\r\n";
         return a + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
       }(),
       "more than 16 interim answers"},
      {"switching protocols: fields only",
       "GET",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ws\r\nConnection: Upgrade\r\n\r\nRAW",
       "",
       101,
       "",
       "",
       0,
       {{"Upgrade", "ws"}}},
      {"HEAD keeps its length and has no body",
       "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       "",
       200,
       "",
       "",
       10,
       {{"Content-Length", "10"}}},
      {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "", 304,
       "", "", 0},
      {"204 has no body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "", 204, "", "", 0},
      {"garbage status line", "GET", "garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"status code below 100", "GET", "HTTP/1.1 099 Low\r\n\r\n",
       "malformed HTTP status code \"099\""},
      {"status code of two digits", "GET", "HTTP/1.1 20 OK\r\n\r\n",
       "malformed HTTP status code \"20\""},
      {"empty Content-Length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n",
       "bad Content-Length \"\""},
      {"conflicting Content-Length", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "message cannot contain multiple Content-Length headers"},
      {"unknown transfer coding", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer encoding: \"gzip, chunked\""},
      {"bad chunk size", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
       200, "", "malformed chunked encoding"},
      {"close in a declared body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "",
       200, "hello", "unexpected EOF", 10},
      {"close in a chunk", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "", 200, "hel", "unexpected EOF"},
      {"close in the header", "GET", "HTTP/1.1 200 OK\r\nX-A:", "unexpected EOF"},
      {"close before any byte", "GET", "", "EOF"},
  };
  for (const Case& c : cases) {
    for (bool trickle : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trickle ? ", a byte at a time" : ", whole"));
      // Each run gets its own origin. The script returns once the answer is sent, and the cases
      // whose body or header ends by a close rely on the connection ending then.
      Origin origin([&](Peer& p) {
        if (p.ReadRequest().empty()) return;
        // Turns off Nagle's algorithm, which would hold back small writes while earlier ones are
        // unacknowledged and so merge the single bytes of the trickled run into larger segments.
        int one = 1;
        ::setsockopt(p.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!trickle) {
          p.Send(c.answer);
        } else {
          // An empty answer makes no sends at all, so the client sees the connection end before
          // any byte.
          for (char ch : c.answer) p.Send(std::string_view(&ch, 1));
        }
      });
      Client client(ClientSettings{});
      auto x = run(client, MustRequest(c.method, origin.Base() + "/a"));
      if (!c.err.empty()) {
        ASSERT_FALSE(x.Resp.Ok());
        // The text is the method with only its first letter in upper case, the quoted URL, then
        // the cause.
        EXPECT_EQ(x.Resp.Err().Message(),
                  testing::MethodWord(c.method) + " \"" + origin.Base() + "/a\": " + c.err);
        continue;
      }
      ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
      EXPECT_EQ(x.Resp->Status, c.status);
      EXPECT_EQ(x.Resp->ContentLength, c.length);
      EXPECT_EQ(x.Body.Data, c.body);
      EXPECT_EQ(x.Body.Err ? x.Body.Err.message() : "", c.body_err);
      for (const auto& [k, v] : c.fields) EXPECT_EQ(x.Resp->Headers.Get(k), v) << k;
      for (const auto& k : c.absent) EXPECT_FALSE(x.Resp->Headers.Has(k)) << k;
    }
  }
}

// Pins the header limit to the exact byte. The closing blank line is not counted: the accepted
// case has 10485760 bytes of status line and fields, and its final CR LF comes on top.
TEST_F(ClientTest, AnswerHeaderLimit) {
  // Status line and fields may take 10485760 bytes together, not one more.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // Builds a status line and padding fields of exactly the given size, without the blank line that
  // would end the header. The size must leave room for the last padding line.
  auto headOf = [&](std::size_t total) {
    std::string h = status;
    const std::string prefix = "X-Pad: ";
    // Each round adds a line of exactly 4096 bytes: 7 of prefix, 4087 of padding and CR LF.
    // Stopping early leaves more than 100 bytes, so the subtraction for the last line cannot wrap
    // below zero. For the accepted case, 2559 rounds bring the text to 10481681 bytes and the last
    // line takes the remaining 4060.
    while (h.size() + 4096 + 100 < total) {
      h += prefix + std::string(4096 - prefix.size() - 2, 'p') + "\r\n";
    }
    std::size_t rest = total - h.size();  // one last field line fills the rest exactly
    h += prefix + std::string(rest - prefix.size() - 2, 'q') + "\r\n";
    return h;
  };
  const std::string length = "Content-Length: 0\r\n";
  struct Case {
    std::string_view name;
    std::string answer;
    bool ok;
  };
  // The 19 bytes of the Content-Length line are taken off the padding so the total lands on the
  // limit or one past it. The third answer has no blank line, so only the byte count can stop the
  // client from reading on.
  const Case cases[] = {
      {"exactly at the limit", headOf(10485760 - length.size()) + length + "\r\n", true},
      {"one byte over", headOf(10485761 - length.size()) + length + "\r\n", false},
      {"a header that never ends", headOf(10485760 + 70000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Origin origin([&](Peer& p) {
      if (!p.ReadRequest().empty()) p.Send(c.answer);
      // Holds the connection open, so the client's failure must come from its own count and not
      // from the origin closing.
      p.WaitClosed();
    });
    Client client(ClientSettings{});
    auto x = run(client, MustRequest("GET", origin.Base() + "/"));
    if (c.ok) {
      EXPECT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
    } else {
      ASSERT_FALSE(x.Resp.Ok());
      EXPECT_EQ(x.Resp.Err().Message(),
                "Get \"" + origin.Base() +
                    "/\": server response headers exceeded 10485760 bytes; aborted");
    }
  }
}

// The client decodes gzip only when it asked for it by itself. A caller who set Accept-Encoding or
// Range gets the encoded bytes and their header fields unchanged.
TEST_F(ClientTest, GzipAnswers) {
  const std::string text = "hello, gzip world; hello, gzip world";
  const std::string gz = testutil::GzipOf(text);
  struct Case {
    std::string_view name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string encoding, payload;
    std::string want_body, want_err;
    // True when the client takes charge of the coding. Content-Encoding and Content-Length are
    // then removed and the length is reported as unknown, as they describe the compressed bytes
    // and not what the caller reads. This holds for damaged data too, since the header is handed
    // over before decoding fails.
    bool decoded;
    bool chunked = false;  // payload framed in two chunks instead of by its length
  };
  // Cutting 6 bytes reaches into gzip's 8-byte trailer of checksum and size. The compressed data
  // itself is complete, so this case shows that the trailer is required as well.
  const Case cases[] = {
      {"asked by the client itself: decoded", "GET", {}, "gzip", gz, text, "", true},
      {"any letter case", "GET", {}, "GZip", gz, text, "", true},
      {"caller asked for gzip: passed through",
       "GET",
       {{"Accept-Encoding", "gzip"}},
       "gzip",
       gz,
       gz,
       "",
       false},
      {"Range: passed through", "GET", {{"Range", "bytes=0-"}}, "gzip", gz, gz, "", false},
      {"other coding untouched", "GET", {}, "br", "brotli?", "brotli?", "", false},
      {"truncated gzip",
       "GET",
       {},
       "gzip",
       gz.substr(0, gz.size() - 6),
       "",
       "corrupt or truncated gzip data",
       true},
      {"corrupt gzip",
       "GET",
       {},
       "gzip",
       "not gzip at all",
       "",
       "corrupt or truncated gzip data",
       true},
      {"chunked gzip", "GET", {}, "gzip", gz, text, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Origin origin([&](Peer& p) {
      if (p.ReadRequest().empty()) return;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: " + c.encoding + "\r\n";
      if (!c.chunked) {
        p.Send(head + "Content-Length: " + std::to_string(c.payload.size()) + "\r\n\r\n" +
               c.payload);
        return;
      }
      // Splitting in the middle puts a chunk boundary inside the gzip data, so the decoder has to
      // continue across it.
      const std::size_t half = c.payload.size() / 2;
      // Frames a piece as a chunk: its size in hexadecimal, CR LF, the bytes, CR LF. A piece of 20
      // bytes starts with 14. An empty piece would read as the closing chunk, so the payload needs
      // at least two bytes.
      auto chunk = [](std::string_view d) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", d.size());
        return size + std::string(d) + "\r\n";
      };
      p.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(c.payload.substr(0, half)) +
             chunk(c.payload.substr(half)) + "0\r\n\r\n");
    });
    Client client(ClientSettings{});
    auto req = MustRequest(c.method, origin.Base() + "/z");
    for (const auto& [k, v] : c.fields) req.Headers.Add(k, v);
    auto x = run(client, std::move(req));
    ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
    EXPECT_EQ(x.Resp->Headers.Has("Content-Encoding"), !c.decoded);
    EXPECT_EQ(x.Resp->Headers.Has("Content-Length"), !c.decoded);
    EXPECT_EQ(x.Resp->ContentLength, c.decoded ? -1 : static_cast<int64_t>(c.payload.size()));
    // Cases that end in an error make no claim about bytes decoded before it, so the body is
    // compared only when none is expected.
    if (c.want_err.empty()) {
      EXPECT_TRUE(x.Body.Data == c.want_body);
    }
    EXPECT_EQ(x.Body.Err ? x.Body.Err.message() : "", c.want_err);
  }
}

// Redirect answers go back to the caller as they came, yet an unparsable Location still fails the
// exchange for the statuses a client would follow.
TEST_F(ClientTest, RedirectsAreNeverFollowed) {
  struct Case {
    int status;
    std::string method;
    int64_t length;
    std::string location;  // "-" for no field
    std::string err;       // the failed exchange's cause; empty when handed back
  };
  // Location is checked for 301, 302, 303 and 308, and for 307, but a 307 or 308 whose request had
  // a body, declared or not, skips the check. A 303 is checked even after a POST with a body. An
  // empty, missing or relative Location passes, and for 200 and 300 the field is not examined.
  const Case cases[] = {
      {302, "GET", 0, "http://127.0.0.9/next", ""},
      {301, "GET", 0, "%zz", "failed to parse Location header \"%zz\": invalid URL escape \"%zz\""},
      {308, "GET", 0, "http://[::1",
       "failed to parse Location header \"http://[::1\": missing ']' in host"},
      {303, "POST", 4, "http://h:x/",
       "failed to parse Location header \"http://h:x/\": invalid port \":x\" after host"},
      {307, "POST", 4, "%zz", ""},  // 307 and 308 with a body are handed back as they are
      {308, "PUT", -1, "%zz", ""},
      {307, "POST", 0, "%zz",
       "failed to parse Location header \"%zz\": invalid URL escape \"%zz\""},
      {302, "GET", 0, "", ""},
      {302, "GET", 0, "-", ""},
      {302, "GET", 0, "relative/path?q", ""},
      {200, "GET", 0, "%zz", ""},
      {300, "GET", 0, "%zz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " Location " + c.location);
    Origin origin([&](Peer& p) {
      if (p.ReadRequest().empty()) return;
      // "-" leaves the whole line out, while an empty location still sends the field with no
      // value; both must be accepted.
      std::string loc = c.location == "-" ? "" : "Location: " + c.location + "\r\n";
      p.Send("HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + loc +
             "Content-Length: 4\r\n\r\nmove");
      p.WaitClosed();
    });
    Client client(ClientSettings{});
    // The text is 4 bytes long to match the declared length of 4, and also serves the undeclared
    // -1. Only a length of 0 goes with an empty body.
    auto body = std::make_shared<TextBody>(c.length != 0 ? "data" : "");
    auto x = run(client, MustRequest(c.method, origin.Base() + "/r", body, c.length));
    if (c.err.empty()) {
      ASSERT_TRUE(x.Resp.Ok()) << x.Resp.Err().Message();
      EXPECT_EQ(x.Resp->Status, c.status);
      // A missing field reads as an empty string, so "-" is compared as empty.
      EXPECT_EQ(x.Resp->Headers.Get("Location"), c.location == "-" ? "" : c.location);
      EXPECT_EQ(x.Body.Data, "move");
    } else {
      ASSERT_FALSE(x.Resp.Ok());
      EXPECT_EQ(x.Resp.Err().Message(),
                testing::MethodWord(c.method) + " \"" + origin.Base() + "/r\": " + c.err);
    }
    // One connection per case, whether the answer was handed back or refused: the client neither
    // dials again nor retries.
    EXPECT_EQ(origin.Accepted(), 1);
  }
}

// Pins the exact error texts for exchanges that fail before any request is sent.
TEST_F(ClientTest, FailureTexts) {
  // A port with nothing listening: bound, then released.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // The port was chosen by the system and must be read while the acceptor is still open. Closing
  // it frees the port, so a connection attempt is refused at once instead of timing out.
  const std::string closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  struct Case {
    std::string method, url, want;
  };
  // The password in a URL is masked as *** in the message, and quotes and backslashes in the URL
  // are escaped so the quoted part stays unambiguous. An unsupported scheme is reported without a
  // dial, as is a URL with no scheme. Port 99999 is above 65535 and fails as an address, not as a
  // refused connection.
  const Case cases[] = {
      {"GET", "http://op:s3cret@" + closed + "/x",
       "Get \"http://op:***@" + closed + "/x\": dial tcp " + closed +
           ": connect: connection refused"},
      {"PROPFIND", "http://" + closed + "/a\"b\\c",
       "Propfind \"http://" + closed + "/a\\\"b\\\\c\": dial tcp " + closed +
           ": connect: connection refused"},
      {"GET", "https://127.0.0.1/",
       "Get \"https://127.0.0.1/\": unsupported protocol scheme \"https\""},
      {"GET", "/origin-form", "Get \"/origin-form\": unsupported protocol scheme \"\""},
      {"GET", "http://switch1/", "Get \"http://switch1/\": dial tcp: lookup switch1: no such host"},
      {"GET", "http://127.0.0.1:99999/",
       "Get \"http://127.0.0.1:99999/\": dial tcp: address 127.0.0.1:99999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Client client(ClientSettings{});
    // Empty, but passed along to observe that it gets closed even when the exchange fails before a
    // connection is attempted.
    auto body = std::make_shared<TextBody>("");
    auto x = run(client, MustRequest(c.method, c.url, body));
    ASSERT_FALSE(x.Resp.Ok());
    EXPECT_EQ(x.Resp.Err().Message(), c.want);
    EXPECT_TRUE(body->closed);  // a failed exchange closes the request body
  }
}

}  // namespace
}  // namespace kelp::httpclient
