#include "platform/util/quote.h"

#include <gtest/gtest.h>

namespace kelp::util {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, Quote) {
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"5\xc2\xb5", "\"5\xc2\xb5\""},                 // printable non-ASCII stays
      {"\xff", R"("\xff")"},                          // invalid byte
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc3\x28", R"("\xc3(")"},                     // bad continuation: one byte escaped
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // an encoded U+FFFD is printable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, QuoteBytes) {
  const Case cases[] = {
      {"", R"("")"},
      {"1h x~", R"("1h x~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\x7f", "\"\x7f\""},  // 0x7F is within the kept range
      {"\n\t", R"("\x0a\x09")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"5\xc2\xb5", R"("5\xc2\xb5")"},  // every byte of non-ASCII escaped
      {"\xff\x80", R"("\xff\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteBytes(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelp::util
