#include "platform/http1/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::http1 {
namespace {

using namespace std::string_literals;

// Feeds msg in two pieces split at `split`; returns the bytes taken.
std::size_t feedSplit(RequestParser& p, std::string_view msg, std::size_t split) {
  // With split 0 the first call gets an empty piece, which must leave the parser able to go on
  // with the whole message.
  std::size_t used = p.Feed(msg.substr(0, split));
  // A smaller count means the head ended inside the first piece, so the second is held back. At a
  // cut exactly on the head's end the count equals split and the finished parser is fed once more,
  // with nothing but the bytes behind the head; it must take none of them for the total to stay
  // right.
  if (used == split) used += p.Feed(msg.substr(split));
  return used;
}

// The defaults describe a plain request, so a row names only what differs. With err set, the other
// members are not compared.
struct Want {
  ParseError err = ParseError::kNone;
  std::string method{}, host{};
  // -1 stands for a chunked body, 0 for a request that gives no length. When chunked wins over a
  // Content-Length, that field is expected to be gone from the headers too.
  int64_t length = 0;
  bool close = false, keep_alive10 = false, expect = false;
  // Host is expected in its own member and not among the fields, and Transfer-Encoding is gone as
  // well, even where HTTP/1.0 ignores it. Names come sorted, not in order of arrival: an Expect
  // sent before Content-Length is still listed after it.
  std::string headers{};  // "Name=v1,v2;" for every field in order
};

std::string dump(const http::Header& h) {
  std::string s;
  for (const auto& [name, values] : h) {
    s.append(name).append("=");
    bool first = true;
    for (std::string_view v : values) {
      if (!first) s += ",";
      s += v;
      first = false;
    }
    s += ";";
  }
  return s;
}

TEST(ParserTest, HeadsWholeAndSplit) {
  struct Case {
    const char* name;
    // Held as std::string because one row has a zero byte inside. That row needs the s suffix on
    // its literal: built from a plain literal, the string would end at the zero byte and lose the
    // rest of the head.
    std::string msg;
    Want want;
  };
  const std::string kTail = "BODY";  // bytes after the head that the parser must leave
  // Rows up to the obs-text one expect a parsed head, the later ones an error. A hex escape runs
  // on through every hex digit that follows it, so the character after one must not be such a
  // digit; the z after \x01 and \x7f ends the escape.
  const Case cases[] = {
      {"absolute form",
       "GET http://127.0.0.1/a?x=1 HTTP/1.1\r\nHost: other\r\nAccept: */*\r\n\r\n",
       {.method = "GET", .host = "other", .headers = "Accept=*/*;"}},
      {"bare line feeds and leading empty lines",
       "\r\n\nGET / HTTP/1.1\nHost: h\n\n",
       {.method = "GET", .host = "h"}},
      {"repeated fields keep their order, names canonical",
       "GET / HTTP/1.1\r\nHost: h\r\nx-a: 1\r\nX-A: 2\r\nx-b:\t 3 \t\r\n\r\n",
       {.method = "GET", .host = "h", .headers = "X-A=1,2;X-B=3;"}},
      {"content length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n",
       {.method = "POST", .host = "h", .length = 12, .headers = "Content-Length=12;"}},
      {"same content length twice",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       {.method = "POST", .host = "h", .length = 5, .headers = "Content-Length=5;"}},
      {"chunked in any case",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ChUnKeD\r\n\r\n",
       {.method = "POST", .host = "h", .length = -1}},
      {"chunked wins over length and closes",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       {.method = "POST", .host = "h", .length = -1, .close = true}},
      {"1.0 ignores transfer encoding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n",
       {.method = "POST", .length = 2, .headers = "Content-Length=2;"}},
      {"1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", {.method = "GET"}},
      {"1.0 keep-alive",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       {.method = "GET", .keep_alive10 = true, .headers = "Connection=Keep-Alive;"}},
      {"close among tokens",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: te, CLOSE\r\n\r\n",
       {.method = "GET", .host = "h", .close = true, .headers = "Connection=te, CLOSE;"}},
      {"connect needs no host", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n", {.method = "CONNECT"}},
      {"empty host passes", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {.method = "GET"}},
      {"later minor version is 1.1",
       "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
       {.method = "GET", .host = "h"}},
      // The HTTP/2 preface's request line goes on like a request of version 2.0: it needs
      // a Host field, may carry fields and is framed and kept alive as HTTP/1.1 would be.
      {"preface with fields goes on",
       "PRI * HTTP/2.0\r\nHost: h\r\nX: y\r\n\r\n",
       {.method = "PRI", .host = "h", .headers = "X=y;"}},
      {"preface framing",
       "PRI * HTTP/2.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
       {.method = "PRI", .host = "h", .length = -1, .close = true, .headers = "Connection=close;"}},
      {"method case kept", "get / HTTP/1.1\r\nHost: h\r\n\r\n", {.method = "get", .host = "h"}},
      {"100-continue with a body",
       "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
       {.method = "PUT",
        .host = "h",
        .length = 1,
        .expect = true,
        .headers = "Content-Length=1;Expect=100-Continue;"}},
      {"100-continue without a body",
       "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
       {.method = "GET", .host = "h", .headers = "Expect=100-continue;"}},
      {"100-continue on 1.0 is no expectation",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
       {.method = "POST", .length = 1, .headers = "Content-Length=1;Expect=100-continue;"}},
      {"pragma adds cache-control",
       "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n",
       {.method = "GET", .host = "h", .headers = "Cache-Control=no-cache;Pragma=no-cache;"}},
      {"pragma leaves cache-control",
       "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\nCache-Control: max-age=1\r\n\r\n",
       {.method = "GET", .host = "h", .headers = "Cache-Control=max-age=1;Pragma=no-cache;"}},
      {"obs-text in a value",
       "GET / HTTP/1.1\r\nHost: h\r\nX: caf\xC3\xA9\r\n\r\n",
       {.method = "GET", .host = "h", .headers = "X=caf\xC3\xA9;"}},

      {"no spaces", "GET\r\n\r\n", {.err = ParseError::kBadRequest}},
      {"double space", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", {.err = ParseError::kBadRequest}},
      {"bad method", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", {.err = ParseError::kBadRequest}},
      {"malformed version", "GET / HTTP/1\r\nHost: h\r\n\r\n", {.err = ParseError::kBadRequest}},
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", {.err = ParseError::kBadRequest}},
      {"version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", {.err = ParseError::kUnsupportedVersion}},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", {.err = ParseError::kUnsupportedVersion}},
      {"preface without Host", "PRI * HTTP/2.0\r\n\r\n", {.err = ParseError::kMissingHost}},
      {"preface with another target",
       "PRI / HTTP/2.0\r\nHost: h\r\n\r\n",
       {.err = ParseError::kUnsupportedVersion}},
      {"preface with a bad transfer coding",
       "PRI * HTTP/2.0\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       {.err = ParseError::kUnsupportedTE}},
      {"unparsable target",
       "GET http://[::1/ HTTP/1.1\r\nHost: h\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"line without colon",
       "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"space before colon",
       "GET / HTTP/1.1\r\nHost: h\r\nX : y\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: y\r\n\r\n", {.err = ParseError::kBadRequest}},
      {"control in value",
       "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"DEL in value",
       "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7fz\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"NUL in value",
       "GET / HTTP/1.1\r\nHost: h\r\nX: a\0z\r\n\r\n"s,
       {.err = ParseError::kBadRequest}},
      {"bare CR in value",
       "GET / HTTP/1.1\r\nHost: h\r\nX: a\rz\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"folded line",
       "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"two hosts",
       "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"missing host", "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", {.err = ParseError::kMissingHost}},
      {"host with a space",
       "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       {.err = ParseError::kMalformedHost}},
      {"host with a slash",
       "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
       {.err = ParseError::kMalformedHost}},
      {"bad length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"signed length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"empty length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       {.err = ParseError::kBadRequest}},
      {"gzip coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {.err = ParseError::kUnsupportedTE}},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       {.err = ParseError::kUnsupportedTE}},
      {"unknown expectation",
       "GET / HTTP/1.1\r\nHost: h\r\nExpect: fly\r\n\r\n",
       {.err = ParseError::kExpectationFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg = c.msg + kTail;
    // Length of the head without the tail, which is the count the parser has to report.
    std::size_t head_len = c.msg.size();
    // The upper bound is included, so the last cut hands over everything at once. The shortest
    // head here, "GET" and two line ends, has 7 bytes; with the tail that makes 11 bytes and 12
    // cuts, from 0 to 11.
    for (std::size_t split = 0; split <= msg.size(); ++split) {
      SCOPED_TRACE(testing::Message() << "split at " << split);
      RequestParser p;
      std::size_t used = feedSplit(p, msg, split);
      // The whole head has been fed by now, so a verdict is due at every cut. The ASSERT forms
      // leave the test at the first mismatch instead of repeating it for the remaining cuts.
      ASSERT_TRUE(p.Finished());
      ASSERT_EQ(p.Err(), c.want.err);
      // Holds for the failing rows too: a bad request line does not cut the intake short, the head
      // is still taken up to its empty line. For the row without spaces that means 7 bytes, not
      // the 5 of its first line.
      ASSERT_EQ(used, head_len);
      if (c.want.err != ParseError::kNone) continue;
      const RequestHead& h = p.Head();
      ASSERT_EQ(h.Method, c.want.method);
      ASSERT_EQ(h.Host, c.want.host);
      ASSERT_EQ(h.ContentLength, c.want.length);
      ASSERT_EQ(h.Close, c.want.close);
      ASSERT_EQ(h.KeepAlive10, c.want.keep_alive10);
      ASSERT_EQ(h.ExpectContinue, c.want.expect);
      ASSERT_EQ(dump(h.Headers), c.want.headers);
    }
  }
}

// The port stays part of the host, the password does not show up in the user, and the rebuilt
// request URI keeps the %2F escape and the query as they were sent. Version 1.0 lets the request
// do without a Host field.
TEST(ParserTest, TargetAndVersion) {
  RequestParser p;
  p.Feed("GET http://u:p@127.0.0.1:8080/a%2Fb?x=1 HTTP/1.0\r\n\r\n");
  ASSERT_EQ(p.Err(), ParseError::kNone);
  const RequestHead& h = p.Head();
  EXPECT_EQ(h.Target.Scheme, "http");
  EXPECT_EQ(h.Target.Host, "127.0.0.1:8080");
  EXPECT_EQ(h.Target.User, "u");
  EXPECT_EQ(h.Target.RequestURI(), "/a%2Fb?x=1");
  EXPECT_EQ(h.ProtoMajor, 1);
  EXPECT_EQ(h.ProtoMinor, 0);
  EXPECT_FALSE(h.AtLeast11());

  // A new parser, since the first one has already finished its head.
  RequestParser star;
  star.Feed("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(star.Err(), ParseError::kNone);
  EXPECT_TRUE(star.Head().IsAsteriskOptions());
}

TEST(ParserTest, HeaderSizeLimit) {
  const std::size_t kMax = 1048576 + 4096;
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  struct Case {
    const char* name;
    std::size_t head_len;  // whole head, end of block included
    ParseError want;
  };
  // The limit is inclusive: a head of 1052672 bytes passes, one of 1052673 fails.
  const Case cases[] = {
      {"one megabyte", 1048576, ParseError::kNone},
      {"exactly the limit", kMax, ParseError::kNone},
      {"one byte over", kMax + 1, ParseError::kHeaderTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pads the value of X until the head has the wanted size. The start has 28 bytes and the
    // closing line ends 4, so a head of 1048576 bytes needs 1048544 letters.
    std::string msg = start + std::string(c.head_len - start.size() - 4, 'a') + "\r\n\r\n";
    RequestParser p(kMax);
    std::size_t used = 0;
    // Arrives in pieces, as from a socket.
    for (std::size_t at = 0; at < msg.size() && !p.Finished(); at += 16384) {
      // The fixed step relies on an unfinished parser taking its whole piece. The last piece is
      // clipped by substr: at the limit, 64 full pieces are followed by one of 4096 bytes.
      used += p.Feed(std::string_view(msg).substr(at, 16384));
    }
    ASSERT_TRUE(p.Finished());
    EXPECT_EQ(p.Err(), c.want);
    // One byte over the limit, the parser stops after exactly kMax bytes and leaves the last one
    // untaken.
    EXPECT_EQ(used, std::min(msg.size(), kMax));
  }
}

TEST(ParserTest, OwnAnswers) {
  struct Case {
    ParseError err;
    // Status line and body, parted by a bar. Both are spelled out because they can differ: the 501
    // answer has a body that does not repeat its status line.
    std::string_view want;
  };
  // Starts with the line end that closes the status line and ends with the empty line before the
  // body, so it fits between the two halves as it stands. There is no length among these fields;
  // the close ends the body.
  const std::string_view kFields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {ParseError::kBadRequest, "HTTP/1.1 400 Bad Request|400 Bad Request"},
      {ParseError::kMissingHost,
       "HTTP/1.1 400 Bad Request: missing required Host header|"
       "400 Bad Request: missing required Host header"},
      {ParseError::kMalformedHost,
       "HTTP/1.1 400 Bad Request: malformed Host header|400 Bad Request: malformed Host header"},
      {ParseError::kUnsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version|"
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {ParseError::kUnsupportedTE, "HTTP/1.1 501 Not Implemented|Unsupported transfer encoding"},
      {ParseError::kHeaderTooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large|431 Request Header Fields Too Large"},
      {ParseError::kExpectationFailed, "HTTP/1.1 417 Expectation Failed|417 Expectation Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The first bar is the divider, so the expected status line must not contain one itself.
    std::size_t bar = c.want.find('|');
    std::string want = std::string(c.want.substr(0, bar)) + std::string(kFields) +
                       std::string(c.want.substr(bar + 1));
    EXPECT_EQ(OwnAnswer(c.err), want);
  }
}

}  // namespace
}  // namespace kelp::http1
