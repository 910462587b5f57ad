#include "platform/httpclient/wire.h"

#include <gtest/gtest.h>

#include "platform/http/lex.h"

namespace kelp::httpclient::wire {
namespace {

TEST(WireTest, RequestHead) {
  struct Case {
    std::string_view name;
    RequestHead head;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  // Two effects are easy to miss in these rows. "Accept: b" and "accept: a" end up under one name
  // and keep the order they were added in, so b precedes a although fields go out sorted by name.
  // In the clean-up row CR and LF each turn into a space, which leaves two spaces after "one" and
  // a single one after "two", while the space from the last CR is trimmed.
  const Case cases[] = {
      {"default agent, fields sorted, gzip last",
       {"GET", "/a%2Fb?x=1", "172.24.3.7", Framing::kNone, 0, true},
       {{"Accept", "b"}, {"accept", "a"}, {"X-Z", "1"}, {"Cache-Control", "no-cache"}},
       "GET /a%2Fb?x=1 HTTP/1.1\r\nHost: 172.24.3.7\r\nUser-Agent: kelp-proxy/1\r\n"
       "Accept: b\r\nAccept: a\r\nCache-Control: no-cache\r\nX-Z: 1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"client agent, framing fields of the client dropped",
       {"POST", "/", "[::1]:8080", Framing::kLength, 5, false},
       {{"User-Agent", " probe/2 "},
        {"Content-Length", "99"},
        {"Transfer-Encoding", "gzip"},
        {"Trailer", "X"},
        {"Host", "elsewhere"}},
       "POST / HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: probe/2\r\nContent-Length: 5\r\n\r\n"},
      {"empty agent means none",
       {"PUT", "/u", "h", Framing::kChunked, 0, false},
       {{"User-Agent", ""}},
       "PUT /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"value clean-up",
       {"GET", "/", "h", Framing::kNone, 0, false},
       {{"X-A", " \tleft and right\t "}, {"X-B", "one\r\ntwo\nthree\r"}, {"X-C", ""}},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: kelp-proxy/1\r\nX-A: left and right\r\n"
       "X-B: one  two three\r\nX-C: \r\n\r\n"},
      {"connection fields pass",
       {"GET", "/", "h", Framing::kNone, 0, false},
       {{"Proxy-Connection", "keep-alive"}, {"Connection", "close"}},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: kelp-proxy/1\r\nConnection: close\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    http::Header h;
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    auto text = WriteRequestHead(c.head, h);
    ASSERT_TRUE(text.Ok()) << text.Err().Message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(WireTest, RequestHeadRefusesInjection) {
  http::Header h;
  EXPECT_FALSE(WriteRequestHead({"GET /x HTTP/1.1\r\nX:", "/", "h"}, h).Ok());
  h.SetAsGiven("X-Ok\r\nEvil", http::FieldValues{"1"});
  auto text = WriteRequestHead({"GET", "/", "h"}, h);
  ASSERT_FALSE(text.Ok());
  EXPECT_EQ(text.Err().Message(), "invalid header field name \"X-Ok\r\nEvil\"");
}

// Appends the bytes of head one growing prefix at a time; the end must be found exactly once
// the last byte is there, whatever the split.
TEST(WireTest, FindHeadEndAtEveryOffset) {
  // CRLF, bare LF and a mix of both must end a head; the last one has no fields, so its empty line
  // follows the status line at once.
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nA: b\r\n\r\n",
      "HTTP/1.1 200 OK\nA: b\n\n",
      "HTTP/1.1 200 OK\r\nA: b\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    // Bytes after the head show that the result is the offset just past the empty line, not the
    // size of the buffer.
    const std::string wire = head + "BODY";
    for (std::size_t split = 1; split < wire.size(); ++split) {
      std::size_t scan = 0;
      std::size_t got = FindHeadEnd(std::string_view(wire).substr(0, split), scan);
      // The second call goes on from the scan position left by the first, which must not have
      // moved past a half-received line end. The first head has 25 bytes: with splits 1 to 24 the
      // first call returns 0 and this one finds 25; with splits 25 to 28 the first call has it
      // already.
      if (got == 0) got = FindHeadEnd(wire, scan);
      EXPECT_EQ(got, head.size()) << "split at " << split;
    }
  }
}

TEST(WireTest, ParseResponseHead) {
  struct Case {
    std::string_view head;
    std::string err;  // empty: parses
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields = {};
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", 200, {{"Content-Length", "5"}}},
      {"HTTP/1.1 200 Fine\r\n\r\n", "", 200},
      {"HTTP/1.0 299\r\n\r\n", "", 299},
      {"HTTP/1.1 404 Not Found\nx-lower:  v  \n\n", "", 404, {{"X-Lower", "v"}}},
      {"HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\n\r\n", "", 200, {{"A", "1"}, {"A", "2"}}},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n  folded\r\n\r\n", "", 200, {{"A", "1 folded"}}},
      // A fold extends the latest value, also of a name seen before and of a lower-case name.
      {"HTTP/1.1 200 OK\r\nA: 1\r\nb: x\r\na: 2\r\n\tmore\r\n\r\n",
       "",
       200,
       {{"A", "1"}, {"A", "2 more"}, {"B", "x"}}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n",
       "",
       200,
       {{"Content-Length", "7"}}},
      {"HTTP/1.1 200 OK\r\nEmpty:\r\n\r\n", "", 200, {{"Empty", ""}}},
      // Pragma: no-cache alone also reads as Cache-Control: no-cache; otherwise nothing is added.
      {"HTTP/1.1 200 OK\r\nPragma: no-cache\r\n\r\n",
       "",
       200,
       {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}},
      {"HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: max-age=5\r\n\r\n",
       "",
       200,
       {{"Cache-Control", "max-age=5"}, {"Pragma", "no-cache"}}},
      {"HTTP/1.1 200 OK\r\nPragma: No-Cache\r\n\r\n", "", 200, {{"Pragma", "No-Cache"}}},
      {"HTTP/1.1 200 OK\r\nPragma: x\r\nPragma: no-cache\r\n\r\n",
       "",
       200,
       {{"Pragma", "x"}, {"Pragma", "no-cache"}}},
      {"garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTP/2.0 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/2.0\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 099 Low\r\n\r\n", "malformed HTTP status code \"099\""},
      {"HTTP/1.1 000\r\n\r\n", "malformed HTTP status code \"000\""},
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", "malformed MIME header line \"No colon\""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "malformed MIME header line \"Bad Name: x\""},
      {"HTTP/1.1 200 OK\r\n folded-first: x\r\n\r\n", "malformed MIME header initial line"},
      {"HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n", "malformed MIME header line \"A\""},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", "bad Content-Length \"\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "bad Content-Length \"1x\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "bad Content-Length \"99999999999999999999\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "message cannot contain multiple Content-Length headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    auto r = ParseResponseHead(c.head);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->Status, c.status);
    // A header marked as found by a parser is written out without being looked at again.
    const http::Header& got = r->Headers;
    if (got.Checked()) {
      for (const auto& [name, values] : got) {
        EXPECT_TRUE(http::IsToken(name)) << name;
        for (std::string_view v : values) EXPECT_TRUE(http::ValidFieldValue(v)) << v;
      }
    }
    http::Header want;
    for (const auto& [k, v] : c.fields) want.Add(k, v);
    EXPECT_EQ(r->Headers, want);
  }
  auto folded = ParseResponseHead("HTTP/1.1 200 OK\r\nA: 1\r\n  folded\r\nB: x\r\n\r\n");
  ASSERT_TRUE(folded.Ok());
  EXPECT_TRUE(folded->Headers.Checked());
}

}  // namespace
}  // namespace kelp::httpclient::wire
