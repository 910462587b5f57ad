#include "cmd/kelp-proxy/flags.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/kelp-proxy/listing_testdata.h"

namespace kelp::cmd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Expected listing when no variables are set. It can match only if the invocation name is
// "kelp-proxy", since that name appears in its first line.
const std::string kListing(testutil::kDefaultListing);

// Puts the program name in front, because ReadStartup treats element 0 as the name and parses from
// element 1.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> a{"kelp-proxy"};
  a.insert(a.end(), rest);
  return a;
}

// In the "-h", "-x" case help wins because parsing stops before the unknown option. In the
// "-user", "bob", "-h" case the listing must still show the built-in user, not "bob".
TEST(FlagsTest, HelpListingWithoutEnvironment) {
  for (const auto& args : {argv({"-h"}), argv({"--help"}), argv({"-help=x"}), argv({"-h", "-x"}),
                           argv({"-user", "bob", "-h"})}) {
    SCOPED_TRACE(args[1]);
    Startup s = ReadStartup(args, Environ());
    EXPECT_EQ(s.outcome, Startup::Outcome::kExit);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.text, kListing);
  }
}

// The name is printed as given, with its directory, rather than cut down to the last path
// component.
TEST(FlagsTest, ListingNamesTheInvocationAsGiven) {
  Startup s = ReadStartup({"/usr/local/bin/kelp-proxy", "-h"}, Environ());
  EXPECT_EQ(s.text.substr(0, s.text.find('\n')), "Usage of /usr/local/bin/kelp-proxy:");
}

// Returns the listing's entry (two lines) for one option.
std::string entry(const std::string& listing, const std::string& name) {
  // The spaces on both sides make this match a whole option name, so looking for "user" cannot
  // stop at a longer name that begins with it.
  const std::size_t at = listing.find("  -" + name + " ");
  if (at == std::string::npos) return "";
  // The first newline ends the name line, so second is where the usage line starts; the cut below
  // ends just before that line's own newline. This relies on the usage line containing no raw
  // newline, which holds even for the certificate case because its value is quoted.
  const std::size_t second = listing.find('\n', at) + 1;
  return listing.substr(at, listing.find('\n', second) - at);
}

// Checks that the defaults listed come from the environment and not from options given before
// "-h".
TEST(FlagsTest, ListingShowsDefaultsFromEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;  // after the name; never shown in the listing
    std::string name, want;
  };
  // Durations are listed in normalised form, so "1.5h" becomes "1h30m0s" and "90s" becomes
  // "1m30s". Zero, written "0s" or "-0", shows no default, but a negative value does. An empty
  // user variable lists the fallback "op", and a password is not listed even when set.
  const Case cases[] = {
      {{"KELP_PROXY_USER=bob"},
       {"-user", "carol", "-h"},
       "user",
       "  -user string\n    \tBasic proxy-auth user (default \"bob\")"},
      {{"KELP_PROXY_USER="},
       {"-h"},
       "user",
       "  -user string\n    \tBasic proxy-auth user (default \"op\")"},
      {{"KELP_PROXY_PASS=hunter2"},
       {"-h"},
       "pass",
       "  -pass string\n    \tBasic proxy-auth password"},
      {{"KELP_PROXY_LISTEN=:8443"},
       {"-h"},
       "listen",
       "  -listen string\n    \tbind address, e.g. [2a09:...::2]:8443 (default \":8443\")"},
      {{"KELP_PROXY_CERT=a\"b\n"},
       {"-h"},
       "cert",
       "  -cert string\n    \tTLS certificate PEM (certmonger-issued) (default \"a\\\"b\\n\")"},
      {{"KELP_PROXY_TIMEOUT=90s"},
       {"-timeout", "5s", "-h"},
       "timeout",
       "  -timeout duration\n    \tupstream request timeout (default 1m30s)"},
      {{"KELP_PROXY_TIMEOUT=1.5h"},
       {"-h"},
       "timeout",
       "  -timeout duration\n    \tupstream request timeout (default 1h30m0s)"},
      {{"KELP_PROXY_TIMEOUT=-0"},
       {"-h"},
       "timeout",
       "  -timeout duration\n    \tupstream request timeout"},
      {{"KELP_PROXY_TIMEOUT=0s"},
       {"-h"},
       "timeout",
       "  -timeout duration\n    \tupstream request timeout"},
      {{"KELP_PROXY_TIMEOUT=-5s"},
       {"-h"},
       "timeout",
       "  -timeout duration\n    \tupstream request timeout (default -5s)"},
      {{"KELP_PROXY_UPSTREAM_PORT=8080", "KELP_PROXY_UPSTREAM_PORT=9090"},
       {"-h"},
       "upstream-port",
       "  -upstream-port string\n    \tpermitted destination port (default \"8080\")"},
  };
  for (const Case& c : cases) {
    // Labels failures with the first variable, so every case needs at least one entry in env.
    SCOPED_TRACE(c.env[0]);
    std::vector<std::string> args{"kelp-proxy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Startup s = ReadStartup(args, Environ(c.env));
    // A failed ASSERT leaves the whole test function, so later cases in the table are not run; a
    // failed EXPECT lets them continue.
    ASSERT_EQ(s.outcome, Startup::Outcome::kExit);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(entry(s.text, c.name), c.want) << s.text;
  }
}

TEST(FlagsTest, EnvironmentFillsConfig) {
  const Environ e({
      "KELP_PROXY_LISTEN=[::1]:8443",
      "KELP_PROXY_CERT= c.pem ",  // taken exactly, spaces kept
      "KELP_PROXY_KEY=k.pem", "KELP_PROXY_USER=Bob", "KELP_PROXY_PASS=p=w",
      "KELP_PROXY_ALLOW_CIDR=127.0.0.0/8", "KELP_PROXY_UPSTREAM_PORT=080",
      "KELP_PROXY_UPSTREAM_BIND=127.0.0.2", "KELP_PROXY_TIMEOUT=250ms",
      "KELP_PROXY_USER=Eve",  // a later duplicate does not count
      "KELP_PROXY_USERS_FILE=/etc/kelp-proxy/users", "KELP_PROXY_AUTH_THROTTLE=10/1m",
  });
  Startup s = ReadStartup({"kelp-proxy"}, e);
  ASSERT_EQ(s.outcome, Startup::Outcome::kRun);
  EXPECT_EQ(s.cfg.Listen, "[::1]:8443");
  EXPECT_EQ(s.cfg.CertFile, " c.pem ");
  EXPECT_EQ(s.cfg.KeyFile, "k.pem");
  EXPECT_EQ(s.cfg.User, "Bob");
  EXPECT_EQ(s.cfg.Pass, "p=w");
  EXPECT_EQ(s.cfg.AllowCIDR, "127.0.0.0/8");
  EXPECT_EQ(s.cfg.UpstreamPort, "080");
  EXPECT_EQ(s.cfg.UpstreamBind, "127.0.0.2");
  EXPECT_EQ(s.cfg.Timeout, milliseconds(250));
  EXPECT_EQ(s.cfg.Realm, "");
  EXPECT_EQ(s.ext.UsersFile, "/etc/kelp-proxy/users");
  EXPECT_EQ(s.ext.AuthThrottle, "10/1m");
}

// The extensions' variables have no option: the listing stays as it is, and a help request
// reads no file.
TEST(FlagsTest, ExtensionVariablesLeaveTheListing) {
  Startup s = ReadStartup({"kelp-proxy", "-h"},
                          Environ({"KELP_PROXY_USERS_FILE=/nonexistent",
                                   "KELP_PROXY_AUTH_THROTTLE=not a limit"}));
  ASSERT_EQ(s.outcome, Startup::Outcome::kExit);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.text, testutil::kDefaultListing);
  Startup opt = ReadStartup({"kelp-proxy", "-users-file", "x"}, Environ());
  EXPECT_EQ(opt.status, 2) << "no such option";
}

TEST(FlagsTest, FallbacksWhenUnsetOrEmpty) {
  for (const Environ& e :
       {Environ(), Environ({"KELP_PROXY_USER=", "KELP_PROXY_ALLOW_CIDR=", "KELP_PROXY_PASS=",
                            "KELP_PROXY_UPSTREAM_PORT=", "KELP_PROXY_TIMEOUT=",
                            "KELP_PROXY_USERS_FILE=", "KELP_PROXY_AUTH_THROTTLE="})}) {
    Startup s = ReadStartup({"kelp-proxy"}, e);
    ASSERT_EQ(s.outcome, Startup::Outcome::kRun);
    EXPECT_EQ(s.cfg.Listen, "");
    EXPECT_EQ(s.cfg.User, "op");
    EXPECT_EQ(s.cfg.Pass, "");
    EXPECT_EQ(s.cfg.AllowCIDR, "172.24.0.0/14");
    EXPECT_EQ(s.cfg.UpstreamPort, "80");
    EXPECT_EQ(s.cfg.UpstreamBind, "");
    EXPECT_EQ(s.cfg.Timeout, seconds(10));
    EXPECT_EQ(s.ext.UsersFile, "");
    EXPECT_EQ(s.ext.AuthThrottle, "");
  }
}

// Covers the accepted spellings and the points where parsing stops without an error.
TEST(FlagsTest, CommandLineSetsFields) {
  using Config = proxysrv::Config;
  struct Case {
    std::vector<std::string> args;
    // A predicate rather than an expected value, because cases look at different fields and some
    // look at several at once.
    std::function<bool(const Config&)> check;
  };
  // In "-user -pass x -listen :1" the user becomes "-pass", then the plain word "x" ends parsing,
  // so password and listen address stay empty. For a repeated option the last one wins, unlike a
  // repeated variable, where the first does. "-user=" really sets an empty user: the fallback "op"
  // applies to the environment only.
  const Case cases[] = {
      {{"-timeout", "250ms"}, [](const Config& c) { return c.Timeout == milliseconds(250); }},
      {{"-timeout", "-5s"}, [](const Config& c) { return c.Timeout == seconds(-5); }},
      {{"-timeout=0"}, [](const Config& c) { return c.Timeout.count() == 0; }},
      {{"-listen", ":8443", "serve", "-user", "bob"},
       [](const Config& c) { return c.Listen == ":8443" && c.User == "op"; }},
      {{"-user", "-pass", "x", "-listen", ":1"},
       [](const Config& c) { return c.User == "-pass" && c.Pass.empty() && c.Listen.empty(); }},
      {{"-listen=[::]:8443=x"}, [](const Config& c) { return c.Listen == "[::]:8443=x"; }},
      {{"-user", "a", "-user", "b"}, [](const Config& c) { return c.User == "b"; }},
      {{"--listen", ":8443"}, [](const Config& c) { return c.Listen == ":8443"; }},
      {{"--listen=:8443"}, [](const Config& c) { return c.Listen == ":8443"; }},
      {{"--", "-listen", ":8443"}, [](const Config& c) { return c.Listen.empty(); }},
      {{"-", "-listen", ":8443"}, [](const Config& c) { return c.Listen.empty(); }},
      {{"", "-listen", ":8443"}, [](const Config& c) { return c.Listen.empty(); }},
      {{"-upstream-port="}, [](const Config& c) { return c.UpstreamPort.empty(); }},
      {{"-user="}, [](const Config& c) { return c.User.empty(); }},
      {{"-pass", " with spaces "}, [](const Config& c) { return c.Pass == " with spaces "; }},
      {{"-allow-cidr", "::1/128", "-upstream-bind", "::1", "-cert", "c", "-key", "k"},
       [](const Config& c) {
         return c.AllowCIDR == "::1/128" && c.UpstreamBind == "::1" && c.CertFile == "c" &&
                c.KeyFile == "k";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.args));
    std::vector<std::string> args{"kelp-proxy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With an empty environment, any field an option does not touch holds its built-in fallback,
    // e.g. "op" for the user.
    Startup s = ReadStartup(args, Environ());
    ASSERT_EQ(s.outcome, Startup::Outcome::kRun) << s.text;
    EXPECT_TRUE(c.check(s.cfg));
  }
}

// Each of these must end with status 2 and a message naming the offending argument or option.
TEST(FlagsTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // "10" is refused for lack of a unit, although plain "0" is accepted in the test above. Names
  // must match exactly, so "-Listen" and the prefix "-list" are unknown. Messages print the name
  // with one dash even when two were typed, as with "--nope=1".
  const Case cases[] = {
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-timeout="}, "invalid value \"\" for flag -timeout: parse error"},
      {{"-timeout", "10"}, "invalid value \"10\" for flag -timeout: parse error"},
      {{"-timeout=5\xc2\xb5"}, "invalid value \"5\xc2\xb5\" for flag -timeout: parse error"},
      {{"-timeout", "a\tb"}, "invalid value \"a\\tb\" for flag -timeout: parse error"},
      {{"---listen"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-Listen", "x"}, "flag provided but not defined: -Listen"},
      {{"-list", "x"}, "flag provided but not defined: -list"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},  // fails before the help request
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-user", "a", "--timeout"}, "flag needs an argument: -timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::vector<std::string> args{"kelp-proxy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Startup s = ReadStartup(args, Environ());
    ASSERT_EQ(s.outcome, Startup::Outcome::kExit);
    EXPECT_EQ(s.status, 2);
    // The listing after the message is the default one even where "-user a" was applied before the
    // error, because defaults are recorded before parsing.
    EXPECT_EQ(s.text, c.first_line + "\n" + kListing);
  }
}

// The variable is checked first, so the same message must appear whether the command line is
// empty, asks for help, gives a valid timeout or holds an unknown option.
TEST(FlagsTest, BadTimeoutVariableIsFatalBeforeTheCommandLine) {
  struct Case {
    std::string value;
    std::vector<std::string> args;
    std::string want;
  };
  // The value is quoted twice in different styles: a newline appears as "\n" in the part added by
  // envDur and as "\x0a" in the parser's message.
  const Case cases[] = {
      {"10", {}, "kelp-proxy: KELP_PROXY_TIMEOUT=\"10\": time: missing unit in duration \"10\""},
      {"10",
       {"-h"},
       "kelp-proxy: KELP_PROXY_TIMEOUT=\"10\": time: missing unit in duration \"10\""},
      {"10",
       {"-timeout", "5s"},
       "kelp-proxy: KELP_PROXY_TIMEOUT=\"10\": time: missing unit in duration \"10\""},
      {"10",
       {"-nope"},
       "kelp-proxy: KELP_PROXY_TIMEOUT=\"10\": time: missing unit in duration \"10\""},
      // %q keeps the micro sign; the parser's own quoting shows its bytes.
      {"5\xc2\xb5",
       {},
       "kelp-proxy: KELP_PROXY_TIMEOUT=\"5\xc2\xb5\": time: unknown unit \"\\xc2\\xb5\" in "
       "duration \"5\\xc2\\xb5\""},
      {"x\n", {}, "kelp-proxy: KELP_PROXY_TIMEOUT=\"x\\n\": time: invalid duration \"x\\x0a\""},
      {"3000000h",
       {},
       "kelp-proxy: KELP_PROXY_TIMEOUT=\"3000000h\": time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> args{"kelp-proxy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Startup s = ReadStartup(args, Environ({"KELP_PROXY_TIMEOUT=" + c.value}));
    EXPECT_EQ(s.outcome, Startup::Outcome::kFatal);
    EXPECT_EQ(s.text, c.want);
  }
}

TEST(FlagsTest, DestinationConnectionLimit) {
  struct Case {
    std::vector<std::string> env;
    int want;          // when it runs
    std::string fail;  // the fatal message otherwise
  };
  const std::string bad = "kelp-proxy: KELP_PROXY_DEST_CONNS=";
  const std::string range = ": not a whole number from 1 to 65535";
  const Case cases[] = {
      {{}, 0, ""},                          // unset: no limit
      {{"KELP_PROXY_DEST_CONNS="}, 0, ""},  // empty counts as unset
      {{"KELP_PROXY_DEST_CONNS=6"}, 6, ""},
      {{"KELP_PROXY_DEST_CONNS=065535"}, 65535, ""},
      {{"KELP_PROXY_DEST_CONNS=0"}, 0, bad + "\"0\"" + range},
      {{"KELP_PROXY_DEST_CONNS=65536"}, 0, bad + "\"65536\"" + range},
      {{"KELP_PROXY_DEST_CONNS=-1"}, 0, bad + "\"-1\"" + range},
      {{"KELP_PROXY_DEST_CONNS= 6"}, 0, bad + "\" 6\"" + range},
      {{"KELP_PROXY_DEST_CONNS=6x"}, 0, bad + "\"6x\"" + range},
      {{"KELP_PROXY_DEST_CONNS=99999999999999999999"}, 0, bad + "\"99999999999999999999\"" + range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    // A bad value ends start-up before the command line, as a bad duration does.
    Startup s = ReadStartup({"kelp-proxy", "-h"}, Environ(c.env));
    if (!c.fail.empty()) {
      EXPECT_EQ(s.outcome, Startup::Outcome::kFatal);
      EXPECT_EQ(s.status, 1);
      EXPECT_EQ(s.text, c.fail);
      continue;
    }
    EXPECT_EQ(s.outcome, Startup::Outcome::kExit);
    EXPECT_EQ(ReadStartup({"kelp-proxy"}, Environ(c.env)).ext.DestConns, c.want);
  }
}

// Even without a program name the environment is still applied; only the command-line step has
// nothing to do.
TEST(FlagsTest, EmptyArgumentVector) {
  Startup s = ReadStartup({}, Environ({"KELP_PROXY_USER=bob"}));
  ASSERT_EQ(s.outcome, Startup::Outcome::kRun);
  EXPECT_EQ(s.cfg.User, "bob");
}

TEST(FlagsTest, EnvHelpers) {
  // "A" appears twice to show that the first entry counts, and "NOEQUALS" must behave like a
  // variable that is not set.
  const Environ e({"A=1", "EMPTY=", "A=2", "NOEQUALS", "D=1m"});
  EXPECT_EQ(env(e, "A", "f"), "1");
  EXPECT_EQ(env(e, "EMPTY", "f"), "f");
  EXPECT_EQ(env(e, "MISSING", "f"), "f");
  EXPECT_EQ(env(e, "NOEQUALS", "f"), "f");
  EXPECT_EQ(*envDur(e, "D", seconds(1)), seconds(60));
  EXPECT_EQ(*envDur(e, "EMPTY", seconds(1)), seconds(1));
  EXPECT_EQ(*envDur(e, "MISSING", seconds(1)), seconds(1));
  // "1" is a usable text value but not a duration, so the same variable that env returns above
  // makes envDur fail, with an error that names the variable.
  EXPECT_EQ(envDur(e, "A", seconds(1)).Err().Message(),
            "kelp-proxy: A=\"1\": time: missing unit in duration \"1\"");
}

// The extensions' variables: read from the environment only, off when unset or empty, and
// without any trace in the listing.
TEST(FlagsTest, ExtensionVariables) {
  struct Case {
    std::vector<std::string> env;
    Startup::Outcome outcome;
    std::string metrics;
    bool check;
    std::string text;
  };
  const Case cases[] = {
      {{}, Startup::Outcome::kRun, "", false, ""},
      {{"KELP_PROXY_METRICS_LISTEN=127.0.0.1:9464"}, Startup::Outcome::kRun, "127.0.0.1:9464",
       false, ""},
      {{"KELP_PROXY_METRICS_LISTEN=", "KELP_PROXY_CHECK_CERT="}, Startup::Outcome::kRun, "", false,
       ""},
      {{"KELP_PROXY_CHECK_CERT=1"}, Startup::Outcome::kRun, "", true, ""},
      {{"KELP_PROXY_CHECK_CERT=0"}, Startup::Outcome::kFatal, "", false,
       "kelp-proxy: KELP_PROXY_CHECK_CERT=\"0\": want 1 or nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    Startup s = ReadStartup(argv({}), Environ(c.env));
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(s.text, c.text);
    if (s.outcome != Startup::Outcome::kRun) continue;
    EXPECT_EQ(s.MetricsListen, c.metrics);
    EXPECT_EQ(s.CheckCert, c.check);
    EXPECT_EQ(ReadStartup(argv({"-h"}), Environ(c.env)).text, kListing);
  }
}

}  // namespace
}  // namespace kelp::cmd
