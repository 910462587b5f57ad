#include "proxysrv/allow.h"

#include <gtest/gtest.h>

namespace kelp::proxysrv {
namespace {

std::shared_ptr<const util::Network> mustParseCIDR(std::string_view text) {
  Result<util::Network> n = util::ParseCIDR(text);
  EXPECT_TRUE(n.Ok()) << text;
  return std::make_shared<const util::Network>(n.Value());
}

TEST(AllowlistTest, AllowedDest) {
  struct Case {
    std::string_view cidr, host, port;
    bool want;
  };
  const Case cases[] = {
      {"172.24.0.0/14", "172.24.1.1", "80", true},
      {"172.24.0.0/14", "::ffff:172.24.1.1", "80", true},  // IPv4-mapped form of a member
      {"172.24.0.0/14", "::172.24.1.1", "80", false},      // IPv6, not IPv4-mapped
      {"172.24.0.0/14", "172.28.0.1", "80", false},
      {"172.24.0.0/14", "2001:db8::1", "80", false},
      {"::/0", "172.24.1.1", "80", false},
      {"::/0", "2001:db8::1", "80", true},
      {"172.24.0.0/14", "[::ffff:172.24.1.1]", "80", false},  // brackets left on
      {"::/0", "fe80::1%eth0", "80", false},                  // zone
      {"172.24.0.0/14", "172.024.1.1", "80", false},          // leading zero
      {"127.0.0.0/8", "localhost", "80", false},              // names are never resolved
      {"172.24.0.0/14", "", "80", false},
      {"172.24.0.0/14", "172.24.1.1", "080", false},  // ports compare as text
      {"172.24.0.0/14", "172.24.1.1", "", false},
      {"172.24.0.0/14", "172.24.1.1", "8080", false},
      {"172.24.0.0/14", "172.24.1.1", "80 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " port " << c.port << " in " << c.cidr);
    const Allowlist allow{.CIDR = mustParseCIDR(c.cidr), .Port = "80"};
    EXPECT_EQ(allow.AllowedDest(c.host, c.port), c.want);
  }
}

TEST(AllowlistTest, PortOtherThanDefault) {
  const Allowlist allow{.CIDR = mustParseCIDR("10.0.0.0/8"), .Port = "080"};
  EXPECT_TRUE(allow.AllowedDest("10.0.0.1", "080"));
  EXPECT_FALSE(allow.AllowedDest("10.0.0.1", "80"));
}

TEST(AllowlistTest, NoNetworkRefusesEverything) {
  const Allowlist allow{.CIDR = nullptr, .Port = "80"};
  for (std::string_view host : {"10.0.0.1", "::1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(allow.AllowedDest(host, "80"));
  }
}

}  // namespace
}  // namespace kelp::proxysrv
