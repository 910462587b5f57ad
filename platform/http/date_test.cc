/*
 * Checks the formatter against known times, then the cached current date against clock readings
 * taken before and after the call.
 */
#include "platform/http/date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

namespace kelp::http {
namespace {

TEST(DateTest, Format) {
  struct Case {
    std::time_t t;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // leap day
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(FormatHTTPDate(c.t), c.want);
  }
}

TEST(DateTest, NowIsCurrent) {
  std::time_t before = std::time(nullptr);
  std::string now = HTTPDateNow();
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(
      now,
      std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << now;
  // The second may turn between the readings: with 37 before and 38 after, either text is right,
  // so one match is enough.
  EXPECT_TRUE(now == FormatHTTPDate(before) || now == FormatHTTPDate(after)) << now;
}
}  // namespace
}  // namespace kelp::http
