#include "proxysrv/config.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelp::proxysrv {
namespace {

Config validConfig() {
  Config c;
  c.Listen = "127.0.0.1:8443";
  c.CertFile = "cert.pem";
  c.KeyFile = "key.pem";
  c.User = "op";
  c.Pass = "s3cret";
  c.AllowCIDR = "127.0.0.0/8";
  return c;
}

TEST(ConfigTest, Validate) {
  const std::string required = "proxysrv: listen, cert, key, user, pass are all required";
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"no listen", [](Config& c) { c.Listen.clear(); }, required},
      {"no cert", [](Config& c) { c.CertFile.clear(); }, required},
      {"no key", [](Config& c) { c.KeyFile.clear(); }, required},
      {"no user", [](Config& c) { c.User.clear(); }, required},
      {"no pass", [](Config& c) { c.Pass.clear(); }, required},
      {"required comes first",
       [](Config& c) {
         c.User.clear();
         c.AllowCIDR = "bogus";
         c.UpstreamBind = "bogus";
       },
       required},
      {"empty allow-cidr", [](Config& c) { c.AllowCIDR.clear(); },
       "proxysrv: allow-cidr: invalid CIDR address: "},
      {"allow-cidr without prefix", [](Config& c) { c.AllowCIDR = "10.0.0.0"; },
       "proxysrv: allow-cidr: invalid CIDR address: 10.0.0.0"},
      {"allow-cidr prefix too long", [](Config& c) { c.AllowCIDR = "10.0.0.0/33"; },
       "proxysrv: allow-cidr: invalid CIDR address: 10.0.0.0/33"},
      {"allow-cidr with zone", [](Config& c) { c.AllowCIDR = "fe80::%eth0/64"; },
       "proxysrv: allow-cidr: invalid CIDR address: fe80::%eth0/64"},
      {"allow-cidr before bind",
       [](Config& c) {
         c.AllowCIDR = " 10.0.0.0/8";
         c.UpstreamBind = "x";
       },
       "proxysrv: allow-cidr: invalid CIDR address:  10.0.0.0/8"},
      {"host bits set", [](Config& c) { c.AllowCIDR = "10.1.2.3/8"; }, ""},
      {"bind with zone", [](Config& c) { c.UpstreamBind = "fe80::1%eth0"; },
       "proxysrv: upstream-bind: not an IP address"},
      {"bind in brackets", [](Config& c) { c.UpstreamBind = "[::1]"; },
       "proxysrv: upstream-bind: not an IP address"},
      {"bind with leading zero", [](Config& c) { c.UpstreamBind = "010.0.0.1"; },
       "proxysrv: upstream-bind: not an IP address"},
      {"bind with port", [](Config& c) { c.UpstreamBind = "127.0.0.1:0"; },
       "proxysrv: upstream-bind: not an IP address"},
      {"bind name", [](Config& c) { c.UpstreamBind = "localhost"; },
       "proxysrv: upstream-bind: not an IP address"},
      {"bind unspecified v6", [](Config& c) { c.UpstreamBind = "::"; }, ""},
      {"bind unspecified v4", [](Config& c) { c.UpstreamBind = "0.0.0.0"; }, ""},
      {"bind of the other family", [](Config& c) { c.UpstreamBind = "::1"; }, ""},
      {"unchecked fields",
       [](Config& c) {
         c.UpstreamPort = "not a port";
         c.Realm = "\n";
         c.Timeout = util::Duration(-1);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = validConfig();
    c.edit(cfg);
    const Config before = cfg;
    EXPECT_EQ(cfg.Validate().Message(), c.want);
    Result<std::shared_ptr<Handler>> h = NewHandler(cfg);
    EXPECT_EQ(h.Ok(), c.want.empty());
    EXPECT_EQ(h.Err().Message(), c.want);  // NewHandler returns Validate's error unchanged
    EXPECT_EQ(cfg.AllowCIDR, before.AllowCIDR);
  }
}

// With a users file the pair is optional, and a pass beside it needs its name; the brake's
// text is checked after the record's own fields.
TEST(ConfigTest, NewHandlerWithLoginExtensions) {
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    Extensions ext;
    std::string want;
  };
  const std::string none = "/nonexistent/users";
  const Case cases[] = {
      {"users file without the pair",
       [](Config& c) {
         c.User.clear();
         c.Pass.clear();
       },
       {.UsersFile = none},
       "proxysrv: users file: open " + none + ": No such file or directory"},
      {"users file without listen", [](Config& c) { c.Listen.clear(); }, {.UsersFile = none},
       "proxysrv: listen, cert, key are all required"},
      {"users file, pass without user", [](Config& c) { c.User.clear(); }, {.UsersFile = none},
       "proxysrv: user is required with pass"},
      {"no pass and no users file", [](Config& c) { c.Pass.clear(); }, {.AuthThrottle = "10/1m"},
       "proxysrv: listen, cert, key, user, pass are all required"},
      {"brake", [](Config&) {}, {.AuthThrottle = "10/1m"}, ""},
      {"brake after the record's fields", [](Config& c) { c.UpstreamBind = "x"; },
       {.AuthThrottle = "10"}, "proxysrv: upstream-bind: not an IP address"},
      {"brake without window", [](Config&) {}, {.AuthThrottle = "10"},
       "proxysrv: KELP_PROXY_AUTH_THROTTLE=\"10\": want N/DURATION, N failed logins from 1 and a "
       "duration above 0, e.g. 10/1m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = validConfig();
    c.edit(cfg);
    Result<std::shared_ptr<Handler>> h = NewHandler(cfg, c.ext);
    EXPECT_EQ(h.Ok() ? "" : h.Err().Message(), c.want);
    if (h.Ok()) {
      EXPECT_EQ(h.Value()->Brake != nullptr, !c.ext.AuthThrottle.empty());
    }
  }
}

TEST(ConfigTest, NewHandlerAppliesDefaultsToHandlerOnly) {
  Config cfg = validConfig();
  cfg.AllowCIDR = "10.1.2.3/8";
  Result<std::shared_ptr<Handler>> h = NewHandler(cfg);
  ASSERT_TRUE(h.Ok()) << h.Err().Message();
  const Handler& handler = **h;
  EXPECT_EQ(handler.Allow.CIDR->String(), "10.0.0.0/8");
  EXPECT_EQ(handler.Allow.Port, "80");
  EXPECT_EQ(handler.User, "op");
  EXPECT_EQ(handler.Pass, "s3cret");
  EXPECT_EQ(handler.Realm, "kelp-proxy");
  ASSERT_NE(handler.Upstream, nullptr);
  EXPECT_EQ(handler.Upstream->settings().Timeout, std::chrono::seconds(10));
  EXPECT_FALSE(handler.Upstream->settings().SourceAddr.has_value());
  EXPECT_EQ(handler.Upstream->settings().MaxIdlePerHost, 2);
  // The caller's record keeps its empty and zero values.
  EXPECT_EQ(cfg.UpstreamPort, "");
  EXPECT_EQ(cfg.Realm, "");
  EXPECT_EQ(cfg.Timeout.count(), 0);
  EXPECT_EQ(cfg.AllowCIDR, "10.1.2.3/8");
}

TEST(ConfigTest, NewHandlerKeepsGivenValues) {
  struct Case {
    const char* what;
    std::string port, realm, bind;
    util::Duration timeout;
    std::string want_port, want_realm, want_source;  // "" source: none
    Clock::duration want_timeout;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"port as text", "080", "", "", util::Duration(0), "080", "kelp-proxy", "",
       std::chrono::seconds(10)},
      {"own realm", "", "ops", "", milliseconds(250), "80", "ops", "", milliseconds(250)},
      {"negative timeout passes through", "", "", "", util::Duration(-5), "80", "kelp-proxy", "",
       Clock::duration(-5)},
      {"IPv4 source", "", "", "127.0.0.2", util::Duration(0), "80", "kelp-proxy", "127.0.0.2",
       std::chrono::seconds(10)},
      {"IPv4-mapped source binds as IPv4", "", "", "::ffff:127.0.0.2", util::Duration(0), "80",
       "kelp-proxy", "127.0.0.2", std::chrono::seconds(10)},
      {"IPv6 source", "", "", "::1", util::Duration(0), "80", "kelp-proxy", "::1",
       std::chrono::seconds(10)},
      {"unspecified source", "", "", "::", util::Duration(0), "80", "kelp-proxy",
       "::", std::chrono::seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = validConfig();
    cfg.UpstreamPort = c.port;
    cfg.Realm = c.realm;
    cfg.UpstreamBind = c.bind;
    cfg.Timeout = c.timeout;
    Result<std::shared_ptr<Handler>> h = NewHandler(cfg);
    ASSERT_TRUE(h.Ok()) << h.Err().Message();
    EXPECT_EQ((*h)->Allow.Port, c.want_port);
    EXPECT_EQ((*h)->Realm, c.want_realm);
    const httpclient::ClientSettings& s = (*h)->Upstream->settings();
    EXPECT_EQ(s.Timeout, c.want_timeout);
    EXPECT_EQ(s.SourceAddr ? s.SourceAddr->to_string() : "", c.want_source);
    EXPECT_EQ(s.MaxConnsPerHost, 0);  // no limit without the extension
  }
  Result<std::shared_ptr<Handler>> limited = NewHandler(validConfig(), Extensions{.DestConns = 6});
  ASSERT_TRUE(limited.Ok());
  EXPECT_EQ((*limited)->Upstream->settings().MaxConnsPerHost, 6);
}

}  // namespace
}  // namespace kelp::proxysrv
