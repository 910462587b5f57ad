/*
 * Covers literal parsing, CIDR parsing, membership and very long inputs with tables of texts.
 * Addresses are compared as raw bytes, while networks are compared in printed form, which shows
 * the cleared address and the prefix length together. The membership test builds both sides by
 * parsing, so a fault in a parser can surface there as well.
 */
#include "platform/util/ip.h"

#include <gtest/gtest.h>

namespace kelp::util {
namespace {

// Spells out the IPv4-mapped bytes by hand, so the expected values do not depend on the parser
// under test.
IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(IPTest, ParsesLiterals) {
  struct Case {
    std::string_view text;
    std::optional<IP> want;
  };
  const IP loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const IP doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Differs from v4(172, 24, 1, 1) only in bytes 10 and 11, which are zero here and 0xff there;
  // the parser must keep the two apart.
  const IP v4tail = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 172, 24, 1, 1};
  const Case cases[] = {
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"172.24.1.1", v4(172, 24, 1, 1)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"::ffff:172.24.1.1", v4(172, 24, 1, 1)},  // same value as the IPv4 literal
      {"::FFFF:ac18:0101", v4(172, 24, 1, 1)},
      {"::172.24.1.1", v4tail},            // not IPv4-mapped
      {"0:0:0:0:0:0:172.24.1.1", v4tail},  // six groups, then IPv4
      {"::", IP{}},
      {"::1", loop6},
      {"0:0:0:0:0:0:0:1", loop6},
      {"2001:DB8::1", doc},
      {"2001:db8:0:0:0:0:0:1", doc},
      {"2001:db8::0:1", doc},
      {"1::", IP{0, 1}},
      {"1:2:3:4:5:6:7::", IP{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"::2:3:4:5:6:7:8", IP{0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1::1.2.3.4", IP{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      // Refused forms.
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"172.024.1.1", std::nullopt},  // leading zero
      {"010.0.0.1", std::nullopt},
      {"00.0.0.1", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"99999999999.1.1.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%", std::nullopt},
      {"::1:80", std::optional<IP>(IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x80})},
      {":::", std::nullopt},
      {":1::", std::nullopt},   // single colon at the start
      {"1::2:", std::nullopt},  // single colon at the end
      {"1::2::3", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4::5:6:7:8", std::nullopt},  // "::" standing for no group
      {"::1:2:3:4:5:6:7:8", std::nullopt},
      {"12345::", std::nullopt},
      {"g::", std::nullopt},
      {"::ffff:172.024.1.1", std::nullopt},
      {"::ffff:1.2.3", std::nullopt},
      {"1:2:3:4:5:1.2.3.4", std::nullopt},  // IPv4 after five groups
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"::1.2.3.4:1", std::nullopt},           // IPv4 must end the text
      {"1:2:3:4:5:6::1.2.3.4", std::nullopt},  // no room left for "::"
      {"::1a.2.3.4", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IP> got = ParseIP(c.text);
    // Comparing presence first ends the test on a mismatch, so both optionals hold a value when
    // they are dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// The printed form is expected to differ from the input wherever host bits are cleared, a prefix
// has leading zeros or an IPv6 address was shortened.
TEST(IPTest, ParsesNetworks) {
  struct Case {
    std::string_view text;
    std::string_view want;  // String() of the network, or "" for failure
  };
  const Case cases[] = {
      {"172.24.0.0/14", "172.24.0.0/14"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"10.0.0.0/0000000000000000000000000008", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"127.255.255.255/31", "127.255.255.254/31"},
      {"::/0", "0:0:0:0:0:0:0:0/0"},
      {"::1/128", "0:0:0:0:0:0:0:1/128"},
      {"2001:db8::ff/120", "2001:db8:0:0:0:0:0:0/120"},
      {"::ffff:10.0.0.0/104", "0:0:0:0:0:ffff:a00:0/104"},  // IPv6 form, limit 128
      {"", ""},
      {"10.0.0.0", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/33", ""},
      {"::/129", ""},
      {"10.0.0.0/+8", ""},
      {"10.0.0.0/-8", ""},
      {"10.0.0.0/ 8", ""},
      {"10.0.0.0/8 ", ""},
      {"10.0.0.0/8/8", ""},
      {"10.0.0.0/99999999999999999999", ""},
      {"/8", ""},
      {"010.0.0.0/8", ""},
      {"fe80::%eth0/64", ""},
      {"[::1]/128", ""},
      {"host/8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Network> got = ParseCIDR(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.Ok());
      // The message must carry the input exactly as given, spaces included.
      EXPECT_EQ(got.Err().Message(), "invalid CIDR address: " + std::string(c.text));
    } else {
      ASSERT_TRUE(got.Ok()) << got.Err().Message();
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

// Checks the bit comparison and also the rule that IPv4 and IPv6 never mix, whichever way the
// address or the network was written.
TEST(IPTest, Membership) {
  struct Case {
    std::string_view net, ip;
    bool want;
  };
  const Case cases[] = {
      {"172.24.0.0/14", "172.24.1.1", true},
      {"172.24.0.0/14", "::ffff:172.24.1.1", true},  // mapped form of a member
      {"172.24.0.0/14", "172.27.255.255", true},
      {"172.24.0.0/14", "172.28.0.0", false},
      {"172.24.0.0/14", "::172.24.1.1", false},  // IPv6, not mapped
      {"172.24.0.0/14", "2001:db8::1", false},
      {"::/0", "172.24.1.1", false},  // no IPv4 in an IPv6 network
      {"::/0", "::ffff:1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "::", true},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::ffff:1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::ffff:10.0.0.0/104", "10.200.0.1", true},  // acts as 10.0.0.0/8
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::10.0.0.1", false},
      {"::ffff:0.0.0.0/96", "9.9.9.9", true},
      {"::ffff:0:0/95", "9.9.9.9", false},  // cleared address no longer mapped
      {"::/80", "9.9.9.9", false},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"::1/128", "::1", true},
      {"::1/128", "127.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
  };
  for (const Case& c : cases) {
    // Names both texts, as neither identifies the row alone.
    SCOPED_TRACE(testing::Message() << c.ip << " in " << c.net);
    Result<Network> net = ParseCIDR(c.net);
    ASSERT_TRUE(net.Ok());
    std::optional<IP> ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(net->Contains(*ip), c.want);
  }
}

TEST(IPTest, LongInputs) {
  const std::string long_digits(100000, '1');
  // Each row is refused within a few characters of the point where it goes wrong: a fifth hex
  // digit in the first, third and last rows, a field above 255 in the second, and a third colon in
  // the fourth. In the last row the group's value is still 0, so the digit count alone refuses it.
  const std::string cases[] = {
      long_digits,
      "1.2.3." + long_digits,
      "::" + long_digits,
      std::string(100000, ':'),
      "1:" + std::string(100000, '0'),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 20));
    EXPECT_FALSE(ParseIP(c).has_value());
    // The added prefix is valid, so the failure must come from the address.
    EXPECT_FALSE(ParseCIDR(c + "/8").Ok());
  }
  // The zeros leave the prefix value at 0 until the final 8 arrives. In the next check the third
  // digit makes 111, above the limit of 32.
  EXPECT_EQ(ParseCIDR("10.0.0.0/" + std::string(100000, '0') + "8")->String(), "10.0.0.0/8");
  EXPECT_FALSE(ParseCIDR("10.0.0.0/" + long_digits).Ok());
}

}  // namespace
}  // namespace kelp::util
