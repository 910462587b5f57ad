// Start-up of the built binary: help listing, option errors, fatal settings. None of these
// cases gets as far as listening.

#include <gtest/gtest.h>

#include "cmd/kelp-proxy/listing_testdata.h"
#include "e2e/harness.h"
#include "e2e/process.h"

namespace kelp::e2e {
namespace {

using namespace std::chrono_literals;

// Both help and option-error output are compared with this text byte for byte, so a changed option
// description must be changed in the listing test data too.
const std::string kListing(testutil::kDefaultListing);

struct Outcome {
  // Empty if the binary could not be spawned or was still running when the wait ran out. An empty
  // value equals no expected exit code, so the test fails rather than passing by accident.
  std::optional<int> status;
  std::string stderr_text;
};

// Runs the binary as "kelp-proxy" with args and only the given KELP_PROXY_ variables.
Outcome run(std::vector<std::string> argv, const std::vector<std::string>& env) {
  std::string err;
  std::unique_ptr<Process> p = Process::Spawn(ProxyBin(), argv, CleanEnv(env), &err);
  if (!p) {
    ADD_FAILURE() << err;
    return {};
  }
  std::optional<int> status = p->Wait(60s);
  return {status, p->Stderr()};
}

// Puts the program name in front as argv[0], so the first real option is at index 1.
std::vector<std::string> withName(std::vector<std::string> args) {
  args.insert(args.begin(), "kelp-proxy");
  return args;
}

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
  }
};

TEST_F(StartupTest, HelpListing) {
  // Help needs no password or other setting. In the last case -h comes before the unknown option
  // and wins; the opposite order is an error in OptionErrorsExitWithTwo.
  for (const auto& args : {withName({"-h"}), withName({"--help"}), withName({"-h", "-nope"})}) {
    SCOPED_TRACE(args[1]);
    Outcome o = run(args, {});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.stderr_text, kListing);
  }
}

TEST_F(StartupTest, OptionErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-nope", "-h"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"---listen"}, "bad flag syntax: ---listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    // The password is set so that its absence cannot be what ends the run.
    Outcome o = run(withName(c.args), {"KELP_PROXY_PASS=x"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.stderr_text, c.first_line + "\n" + kListing);
  }
}

TEST_F(StartupTest, FatalSettingsExitWithOne) {
  const std::string required =
      "kelp-proxy: proxysrv: listen, cert, key, user, pass are all required\n";
  const std::vector<std::string> complete = {
      "KELP_PROXY_LISTEN=127.0.0.1:1", "KELP_PROXY_CERT=/nonexistent/c.pem",
      "KELP_PROXY_KEY=/nonexistent/k.pem", "KELP_PROXY_PASS=x"};
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> env = complete;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args, env;
    std::string want;  // the log message with its line feed
  };
  const Case cases[] = {
      {"bad timeout variable",
       {},
       {"KELP_PROXY_TIMEOUT=10"},
       "kelp-proxy: KELP_PROXY_TIMEOUT=\"10\": time: missing unit in duration \"10\"\n"},
      {"bad timeout variable wins over help",
       {"-h"},
       {"KELP_PROXY_TIMEOUT=10"},
       "kelp-proxy: KELP_PROXY_TIMEOUT=\"10\": time: missing unit in duration \"10\"\n"},
      {"micro sign alone",
       {"-timeout", "5s"},
       {"KELP_PROXY_TIMEOUT=5\xc2\xb5"},
       "kelp-proxy: KELP_PROXY_TIMEOUT=\"5\xc2\xb5\": time: unknown unit \"\\xc2\\xb5\" in "
       "duration \"5\\xc2\\xb5\"\n"},
      {"no password", {}, {}, required},
      {"user emptied on the command line", {"-user="}, complete, required},
      {"bad network",
       {"-allow-cidr", "10.0.0.0"},
       complete,
       "kelp-proxy: proxysrv: allow-cidr: invalid CIDR address: 10.0.0.0\n"},
      {"bad source address",
       {},
       plus({"KELP_PROXY_UPSTREAM_BIND=[::1]"}),
       "kelp-proxy: proxysrv: upstream-bind: not an IP address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(withName(c.args), c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(LogMessage(o.stderr_text), c.want) << o.stderr_text;
  }
}

TEST_F(StartupTest, EmptyArgumentVectorDoesNotCrash) {
  // No options can be read; the missing password ends start-up as usual.
  Outcome o = run({}, {});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(LogMessage(o.stderr_text),
            "kelp-proxy: proxysrv: listen, cert, key, user, pass are all required\n");
}

}  // namespace
}  // namespace kelp::e2e
