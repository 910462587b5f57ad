#include "proxysrv/throttle.h"

#include <gtest/gtest.h>

namespace kelp::proxysrv {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

TEST(ThrottleTest, Parse) {
  const std::string syntax =
      "want N/DURATION, N failed logins from 1 and a duration above 0, e.g. 10/1m";
  struct Case {
    const char* text;
    int failures;
    std::chrono::nanoseconds window;
    std::string err;  // after "proxysrv: V=\"text\": "
  };
  const Case cases[] = {
      {"10/1m", 10, 1min, ""},
      {"5/30s", 5, 30s, ""},
      {"1/1.5s", 1, 1500ms, ""},
      {"3/250ms", 3, 250ms, ""},
      {"10", 0, {}, syntax},
      {"/1m", 0, {}, syntax},
      {"0/1m", 0, {}, syntax},
      {"-1/1m", 0, {}, syntax},
      {"1x/1m", 0, {}, syntax},
      {"12345678/1m", 0, {}, syntax},  // more digits than any sane count, and no overflow
      {"10/0", 0, {}, syntax},
      {"10/-1m", 0, {}, syntax},
      {"10/", 0, {}, "time: invalid duration \"\""},
      {"10/1", 0, {}, "time: missing unit in duration \"1\""},
      {"10/1y", 0, {}, "time: unknown unit \"y\" in duration \"1y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ThrottleLimit> t = ParseThrottle("V", c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(t.Ok()) << t.Err().Message();
      EXPECT_EQ(t->Failures, c.failures);
      EXPECT_EQ(t->Window, c.window);
    } else {
      ASSERT_FALSE(t.Ok());
      EXPECT_EQ(t.Err().Message(), "proxysrv: V=\"" + std::string(c.text) + "\": " + c.err);
    }
  }
}

// One address's window, step by step, with another address beside it.
TEST(ThrottleTest, FixedWindowPerAddress) {
  Throttle t(ThrottleLimit{.Failures = 3, .Window = 10s});
  const Clock::time_point t0 = Clock::now();
  const std::string a = "192.0.2.1:1000", b = "192.0.2.2:1000";
  EXPECT_FALSE(t.Refused(a, t0));
  t.Failed(a, t0);
  t.Failed(a, t0 + 1s);
  EXPECT_FALSE(t.Refused(a, t0 + 2s)) << "two of three used";
  t.Failed(a, t0 + 3s);
  ASSERT_TRUE(t.Refused(a, t0 + 3s));
  EXPECT_EQ(*t.Refused(a, t0 + 3500ms), 6500ms) << "left until the first failure's window ends";
  EXPECT_TRUE(t.Refused("192.0.2.1:2000", t0 + 4s)) << "another port is the same address";
  EXPECT_FALSE(t.Refused(b, t0 + 4s)) << "another address is not braked";
  // Refusals do not move the window; it ends to the millisecond.
  EXPECT_TRUE(t.Refused(a, t0 + 9999ms));
  EXPECT_FALSE(t.Refused(a, t0 + 10s));
  EXPECT_EQ(t.RefusedCount(), 4u);
  // After the end a failure starts a new window, whose failures count afresh.
  t.Failed(a, t0 + 11s);
  EXPECT_FALSE(t.Refused(a, t0 + 11s));
  t.Failed(a, t0 + 12s);
  t.Failed(a, t0 + 13s);
  EXPECT_EQ(*t.Refused(a, t0 + 13s), 8s);
}

// A slow check counts ahead and takes its failure back when it passes.
TEST(ThrottleTest, RefundTakesBackOneFailure) {
  Throttle t(ThrottleLimit{.Failures = 2, .Window = 10s});
  const Clock::time_point t0 = Clock::now();
  const std::string a = "192.0.2.1:1";
  const auto w1 = t.Failed(a, t0);
  const auto w2 = t.Failed(a, t0 + 1s);
  ASSERT_TRUE(w1 && w2);
  EXPECT_EQ(*w2, t0) << "counted in the window of the first";
  EXPECT_TRUE(t.Refused(a, t0 + 1s)) << "two checks running use up the limit";
  t.Refund(a, *w2);
  EXPECT_FALSE(t.Refused(a, t0 + 2s));
  t.Refund(a, *w1);
  EXPECT_EQ(t.Addresses(), 0u) << "a window without failures never started";
  const auto w3 = t.Failed(a, t0 + 5s);
  ASSERT_TRUE(w3);
  EXPECT_EQ(*w3, t0 + 5s) << "the next failure starts its own window";
  t.Refund(a, t0);
  EXPECT_EQ(t.Addresses(), 1u) << "a refund for an ended window changes nothing";
  t.Failed(a, t0 + 6s);
  EXPECT_EQ(*t.Refused(a, t0 + 6s), 9s);
}

TEST(ThrottleTest, AddressKinds) {
  Throttle t(ThrottleLimit{.Failures = 1, .Window = 1min});
  const Clock::time_point now = Clock::now();
  t.Failed("[2001:db8:1:2:aaaa::1]:443", now);
  t.Failed("10.0.0.1:5", now);
  struct Case {
    const char* remote;
    bool refused;
  };
  const Case cases[] = {
      {"[2001:db8:1:2:bbbb::9]:1", true},  // same /64
      {"[2001:db8:1:3::1]:1", false},      // next /64
      {"[::ffff:10.0.0.1]:7", true},       // the IPv4 address in IPv6 form
      {"10.0.0.2:5", false},               // IPv4 counts whole addresses
      {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(t.Refused(c.remote, now).has_value(), c.refused);
  }
}

TEST(ThrottleTest, TableIsBounded) {
  Throttle t(ThrottleLimit{.Failures = 1, .Window = 1min}, /*max_addresses=*/100);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    t.Failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1",
             t0 + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(t.Addresses(), 100u);
  EXPECT_FALSE(t.Refused("10.1.0.0:1", t0 + 1s)) << "the window that started first went";
  EXPECT_TRUE(t.Refused("10.1.3.231:1", t0 + 1s)) << "the newest stays";
  // Ended windows go as new failures come.
  t.Failed("10.2.0.1:1", t0 + 2min);
  EXPECT_EQ(t.Addresses(), 1u);
}

}  // namespace
}  // namespace kelp::proxysrv
