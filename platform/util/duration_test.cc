/*
 * Checks duration parsing and printing against tables: accepted texts with their value, refused
 * texts with their full message, printed forms, a round trip through both functions, and very long
 * inputs. Each loop traces its input, so a failure names the row. Both ends of the int64_t range
 * recur in the tables, because their magnitudes differ by one and the code treats that last step
 * separately.
 */
#include "platform/util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelp::util {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, ParsesValidTexts) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  // The row 2562047h47m16.854775807s reaches kMax as a sum: the parts make 9223372036 whole
  // seconds plus 854775807 ns, so the overflow checks must let the exact maximum through. In the
  // long fraction the only nonzero digit comes after the 19 that are counted.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"250ms", milliseconds(250)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},  // fraction of the largest unit
      {"90s", seconds(90)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"1s1s", seconds(2)},  // parts add up, repeats allowed
      {"2us", microseconds(2)},
      {"2\xc2\xb5s", microseconds(2)},  // micro sign
      {"2\xce\xbcs", microseconds(2)},  // Greek mu
      {".5s", milliseconds(500)},       // no digit before the point
      {"5.s", seconds(5)},              // no digit after it
      {"1.000000001s", nanoseconds(1000000001)},
      {"1.0000000019s", nanoseconds(1000000001)},  // finer than 1ns is dropped
      {"0.9ns", Duration(0)},
      {"007s", seconds(7)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},  // the negative end is one larger
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
      {"0.00000000000000000000000000000001h", Duration(0)},  // long fraction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = ParseDuration(c.text);
    // Stops the test before the value is read, as a failed Result holds none.
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// The message shows how far the parser got: no number gives "invalid duration", a number with
// nothing usable after it "missing unit", and a name outside the table "unknown unit". Values out
// of range also give "invalid duration".
TEST(DurationTest, RejectsWithExactMessage) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Several rows overflow at different steps. In 2562047.9h the whole hours fit and the fraction
  // passes the limit; in 9223372036854775807ns1ns each part fits, but the sum is 2^63, which is
  // allowed only with a minus sign. In 5000000000h- the unit fails before the multiplication is
  // tried.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+-5s", R"(time: invalid duration "+-5s")"},
      {"s", R"(time: invalid duration "s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"5s ", R"(time: unknown unit "s " in duration "5s ")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1.5.s", R"(time: missing unit in duration "1.5.s")"},  // the second "." starts a part
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"5\xc2\xb5", "time: unknown unit \"\\xc2\\xb5\" in duration \"5\\xc2\\xb5\""},
      {"5\"s", R"(time: unknown unit "\"s" in duration "5\"s")"},
      {"5\\", R"(time: unknown unit "\\" in duration "5\\")"},
      {"5\ts\x7f", "time: unknown unit \"\\x09s\x7f\" in duration \"5\\x09s\x7f\""},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047.9h", R"(time: invalid duration "2562047.9h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"5000000000h-", R"(time: unknown unit "h-" in duration "5000000000h-")"},  // unit first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), c.want);
  }
}

// The rows 999 and 1000, and 999999 and 1000000, sit on either side of a change of unit. From one
// minute up the smaller fields stay even when zero, as in "1m0s".
TEST(DurationTest, Formats) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {1001, "1.001\xc2\xb5s"},
      {999999, "999.999\xc2\xb5s"},
      {1000000, "1ms"},
      {250000000, "250ms"},
      {1000001, "1.000001ms"},
      {1000000000, "1s"},
      {10000000000, "10s"},
      {1500000000, "1.5s"},
      {1000000001, "1.000000001s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {5400000000000, "1h30m0s"},
      {3600000000001, "1h0m0.000000001s"},
      {-5000000000, "-5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want);
  }
}

// Ties the two functions together: a unit or fraction that FormatDuration prints must be one
// ParseDuration reads without loss. kMin matters most, as its printed magnitude is accepted only
// because of the leading minus.
TEST(DurationTest, PrintedFormParsesBack) {
  const int64_t values[] = {1, 1500, 1000001, 90000000000, 5400000000000, -5000000000, kMax, kMin};
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    Result<Duration> got = ParseDuration(FormatDuration(Duration(v)));
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->count(), v);
  }
}

// Inputs of 50000 characters and more must end in a plain result, whatever part of the grammar
// they stretch.
TEST(DurationTest, LongInputs) {
  const std::string zeros(100000, '0');
  struct Case {
    std::string text;
    bool ok;
    // Compared only when ok is true.
    int64_t want_ns;
  };
  // In the first row whole stays 0 through all the zeros. In the second the final 1 lies past the
  // counted digits and is dropped. The third is refused at its twentieth digit, the fourth at its
  // first point, which has no digit on either side, and the fifth is one huge unknown unit.
  const Case cases[] = {
      {zeros + "1s", true, 1000000000},         // leading zeros never overflow
      {"1." + zeros + "1s", true, 1000000000},  // a long fraction is cut, not overflowed
      {"1" + zeros + "s", false, 0},
      {std::string(50000, '.') + "s", false, 0},
      {"1" + std::string(100000, 'x'), false, 0},
  };
  for (const Case& c : cases) {
    // Cut short so that a failure does not print the whole input.
    SCOPED_TRACE(c.text.substr(0, 20));
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_EQ(got.Ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->count(), c.want_ns);
    }
  }
}

}  // namespace
}  // namespace kelp::util
