#include "platform/metrics/head.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::metrics {
namespace {

TEST(HeadTest, ParsesWholeAndSplit) {
  struct Case {
    std::string in;
    HeadStatus want;
    std::string_view method, path;
    bool keep_alive;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::kComplete, "GET", "/metrics", true},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", HeadStatus::kComplete, "GET", "/metrics", false},
      {"HEAD /readyz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", HeadStatus::kComplete, "HEAD",
       "/readyz", true},
      {"GET /healthz HTTP/1.1\nConnection: Keep-Alive, close\n\n", HeadStatus::kComplete, "GET",
       "/healthz", false},                                                   // LF only; close wins
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HeadStatus::kComplete, "POST",
       "/metrics", true},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HeadStatus::kIncomplete, "", "", false},
      {"POST /m HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HeadStatus::kBad, "", "", false},
      {"POST /m HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::kBad, "", "", false},
      {"GET http://x/metrics HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", "", false},
      {"GET /metrics HTTP/2.0\r\n\r\n", HeadStatus::kBad, "", "", false},
      {"GET /metrics\r\n\r\n", HeadStatus::kBad, "", "", false},
      {"GET /a b HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", "", false},
      {"GET /m HTTP/1.1\r\nno colon\r\n\r\n", HeadStatus::kBad, "", "", false},
      {"GET /m HTTP/1.1\r\nX: a\x01\r\n\r\n", HeadStatus::kBad, "", "", false},
      {"\r\n\r\n", HeadStatus::kBad, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      Head h;
      HeadStatus st = ParseHead(std::string_view(c.in).substr(0, cut), 8192, &h);
      if (cut < c.in.size()) {
        // A prefix is never complete; it may already be known bad.
        EXPECT_NE(st, HeadStatus::kComplete) << "cut " << cut;
        continue;
      }
      ASSERT_EQ(st, c.want);
      if (st != HeadStatus::kComplete) continue;
      EXPECT_EQ(h.Method, c.method);
      EXPECT_EQ(h.Path, c.path);
      EXPECT_EQ(h.KeepAlive, c.keep_alive);
      EXPECT_EQ(h.Length, c.in.size());
    }
    // Arriving a byte at a time, looked for only in what is new: the same verdict at the end.
    std::size_t searched = 0;
    HeadStatus st = HeadStatus::kIncomplete;
    Head h;
    for (std::size_t cut = 1; cut <= c.in.size() && st == HeadStatus::kIncomplete; ++cut) {
      st = ParseHead(std::string_view(c.in).substr(0, cut), 8192, &h, &searched);
    }
    EXPECT_EQ(st, c.want);
    if (st == HeadStatus::kComplete) {
      EXPECT_EQ(h.Length, c.in.size());
    }
  }
}

TEST(HeadTest, SizeLimit) {
  const std::string line = "GET /metrics HTTP/1.1\r\n";
  std::string at_limit = line + "X: " + std::string(100 - line.size() - 7, 'a') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), 100u);
  Head h;
  EXPECT_EQ(ParseHead(at_limit, 100, &h), HeadStatus::kComplete);
  EXPECT_EQ(ParseHead(at_limit, 99, &h), HeadStatus::kTooLarge);
  // No end in sight: too large once the limit is reached, however the bytes go on.
  EXPECT_EQ(ParseHead(std::string(99, 'a'), 100, &h), HeadStatus::kIncomplete);
  EXPECT_EQ(ParseHead(std::string(100, 'a'), 100, &h), HeadStatus::kTooLarge);
  EXPECT_EQ(ParseHead(std::string(5000, '\n').insert(0, "a"), 100, &h), HeadStatus::kBad);
  // A second, pipelined request stays in the buffer.
  const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  ASSERT_EQ(ParseHead(two, 100, &h), HeadStatus::kComplete);
  EXPECT_EQ(h.Path, "/a");
  EXPECT_EQ(h.Length, two.size() / 2);
}

}  // namespace
}  // namespace kelp::metrics
