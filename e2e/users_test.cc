// One login per person from a users file of hashes made by the usual tools, and the brake on
// guessing, through the built binary over both protocols.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "e2e/h2client.h"
#include "e2e/harness.h"

namespace kelp::e2e {
namespace {

// A hash from a command that prints one (mkpasswd), or "" when it failed.
std::string hashFrom(const std::vector<std::string>& argv) {
  RunResult r = RunCommand(argv);
  if (r.Exit != 0 || r.Stdout.empty()) return "";
  return r.Stdout.substr(0, r.Stdout.find('\n'));
}

class UsersTest : public testing::Test {
 protected:
  void SetUp() override {
    if (ProxyBin().empty()) GTEST_SKIP() << "KELP_PROXY_BIN is not set";
    path_ = dir_.Path() + "/users";
    // The three kinds as an administrator makes them: htpasswd -B writes the file itself.
    RunResult ht = RunCommand({"htpasswd", "-cbB", path_, "ann", "pw-ann"});
    ASSERT_EQ(ht.Exit, 0) << ht.Stderr;
    const std::string yes = hashFrom({"mkpasswd", "-m", "yescrypt", "pw-bea"});
    const std::string sha512 = hashFrom({"mkpasswd", "-m", "sha-512", "pw-cid"});
    const std::string sha256 = hashFrom({"mkpasswd", "-m", "sha-256", "pw-dee"});
    ASSERT_FALSE(yes.empty() || sha512.empty() || sha256.empty()) << "mkpasswd";
    std::ofstream(path_, std::ios::app)
        << "# the team\n\nbea:" << yes << "\ncid:" << sha512 << "\ndee:" << sha256 << "\n";
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    origin_ = std::make_unique<Origin>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }

  void TearDown() override {
    if (proxy_) {
      EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
    }
  }

  bool Start(std::vector<std::string> env = {}, int port = 0) {
    env.push_back("KELP_PROXY_USERS_FILE=" + path_);
    Proxy::Options opts;
    opts.Pass = "";  // the file alone
    opts.Args = {"-upstream-port", std::to_string(origin_->Port())};
    opts.Env = env;
    opts.Port = port;
    std::string err;
    proxy_ = Proxy::Start(opts, &err);
    EXPECT_TRUE(proxy_) << err;
    return proxy_ != nullptr;
  }

  std::string target() const { return origin_->URL() + "/"; }

  std::string request(const std::string& userpass) const {
    return "GET " + target() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: Basic " +
           Base64(userpass) + "\r\n\r\n";
  }

  // The status of one request with these credentials over a connection of its own.
  int statusOver(const std::string& proto, const std::string& userpass) {
    std::string err;
    if (proto == "h2") {
      auto c = H2Client::Dial(proxy_->Port(), &err);
      if (!c || !c->Start()) return -1;
      const int32_t id = c->Submit({{":method", "GET"},
                                    {":scheme", "http"},
                                    {":authority", origin_->URL().substr(7)},
                                    {":path", target()},
                                    {"proxy-authorization", "Basic " + Base64(userpass)}});
      return c->Await(id, 20s).Status;
    }
    auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
    if (!c || !c->Send(request(userpass))) return -1;
    const std::string answer = c->ReadResponse();
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  // curl's status for a login from the given local address.
  std::string curlFrom(const std::string& source, const std::string& userpass) {
    RunResult r = RunCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--interface",
                              source, "--proxy", "https://" + proxy_->Addr(), "--proxy-insecure",
                              "--proxy-user", userpass, target()});
    return r.Stdout;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(UsersTest, EachKindOverBothProtocols) {
  ASSERT_TRUE(Start());
  struct Case {
    const char* what;
    const char* userpass;
    int status;
  };
  const Case cases[] = {
      {"bcrypt from htpasswd -B", "ann:pw-ann", 200},
      {"yescrypt from mkpasswd", "bea:pw-bea", 200},
      {"SHA-512-crypt", "cid:pw-cid", 200},
      {"SHA-256-crypt", "dee:pw-dee", 200},
      {"wrong password", "ann:pw-bea", 407},
      {"unknown user", "eve:pw-ann", 407},
      {"the pair's name, with no pass set", "op:", 407},
      {"name in another letter case", "ANN:pw-ann", 407},
  };
  for (const char* proto : {"http/1.1", "h2"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(proto) + ": " + c.what);
      EXPECT_EQ(statusOver(proto, c.userpass), c.status);
    }
  }
  EXPECT_EQ(origin_->Requests().size(), 8u) << "only the logins that passed were relayed";
}

// The cache knows a login by name and password together: after a success, the same name with
// another password is checked in full and refused, on the same connection too.
TEST_F(UsersTest, CachedUserWithAWrongPasswordIsRefused) {
  ASSERT_TRUE(Start());
  std::string err;
  auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
  ASSERT_TRUE(c) << err;
  for (const auto& [userpass, status] :
       std::vector<std::pair<std::string, std::string>>{{"bea:pw-bea", "200"},
                                                        {"bea:pw-bea", "200"},
                                                        {"bea:pw-bex", "407"},
                                                        {"bea:", "407"},
                                                        {"bea:pw-bea", "200"}}) {
    SCOPED_TRACE(userpass);
    ASSERT_TRUE(c->Send(request(userpass)));
    const std::string answer = c->ReadResponse();
    EXPECT_EQ(answer.substr(9, 3), status) << answer;
  }
}

TEST_F(UsersTest, RemovedLineIsRefusedAfterRestart) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(statusOver("http/1.1", "ann:pw-ann"), 200);
  const int port = proxy_->Port();
  ASSERT_EQ(proxy_->Stop(), 0);
  // What an administrator does: htpasswd -D removes the line, a restart reads the file again.
  RunResult del = RunCommand({"htpasswd", "-D", path_, "ann"});
  ASSERT_EQ(del.Exit, 0) << del.Stderr;
  ASSERT_TRUE(Start({}, port));
  EXPECT_EQ(statusOver("http/1.1", "ann:pw-ann"), 407);
  EXPECT_EQ(statusOver("h2", "ann:pw-ann"), 407);
  EXPECT_EQ(statusOver("http/1.1", "bea:pw-bea"), 200);
}

TEST_F(UsersTest, WithAPassThePairIsOneMoreLogin) {
  Proxy::Options opts;
  opts.Pass = "pair-pw";
  opts.Args = {"-upstream-port", std::to_string(origin_->Port())};
  opts.Env = {"KELP_PROXY_USERS_FILE=" + path_};
  std::string err;
  proxy_ = Proxy::Start(opts, &err);
  ASSERT_TRUE(proxy_) << err;
  EXPECT_EQ(statusOver("http/1.1", "op:pair-pw"), 200);
  EXPECT_EQ(statusOver("http/1.1", "op:wrong"), 407);
  EXPECT_EQ(statusOver("http/1.1", "cid:pw-cid"), 200);
}

// Each file the proxy refuses at start: one log line naming the file and line, status 1,
// never the hash; and a help request that never reads the file.
TEST_F(UsersTest, StartRefusals) {
  const std::string hash = hashFrom({"mkpasswd", "-m", "yescrypt", "x"});
  const std::string apr1 = RunCommand({"htpasswd", "-nbm", "x", "y"}).Stdout;
  const std::string sha1 = RunCommand({"htpasswd", "-nbs", "x", "y"}).Stdout;
  const std::string des = hashFrom({"mkpasswd", "-m", "descrypt", "x"});
  ASSERT_FALSE(hash.empty() || apr1.empty() || sha1.empty() || des.empty());
  const std::string f = dir_.Path() + "/bad";
  const std::string unsupported =
      "not a supported password hash (bcrypt from htpasswd -B, yescrypt or SHA-crypt from "
      "mkpasswd)";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::string message;  // after "kelp-proxy: proxysrv: users file "
  };
  const Case cases[] = {
      {"plain text", "ann:secret\n", 0640, f + ":1: " + unsupported},
      {"apr1 from htpasswd -m", "# c\n" + apr1, 0640, f + ":2: " + unsupported},
      {"SHA-1 from htpasswd -s", sha1, 0640, f + ":1: " + unsupported},
      {"DES", "\nann:" + des + "\n", 0640, f + ":2: " + unsupported},
      {"name with a colon", "a:b:" + hash + "\n", 0640, f + ":1: name with ':'"},
      {"name with a control byte", "a\x01:" + hash + "\n", 0640,
       f + ":1: name with a control byte"},
      {"no colon", "ann\n", 0640, f + ":1: no ':' between name and hash"},
      {"duplicate", "ann:" + hash + "\nbob:" + hash + "\nann:" + hash + "\n", 0640,
       f + ":3: duplicate name \"ann\" (first on line 1)"},
      {"readable by others", "ann:" + hash + "\n", 0644,
       f + ": readable by others than its owner and group (mode 0644); chmod o-rwx " + f},
      {"no users", "# nobody yet\n", 0600, f + ": no users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(f, std::ios::trunc) << c.text;
    ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
    std::string err;
    auto p = Process::Spawn(ProxyBin(),
                            {"kelp-proxy", "-listen", "127.0.0.1:1", "-cert", "c", "-key", "k"},
                            CleanEnv({"KELP_PROXY_USERS_FILE=" + f}), &err);
    ASSERT_TRUE(p) << err;
    EXPECT_EQ(p->Wait(30s), 1);
    EXPECT_EQ(LogMessage(p->Stderr()), "kelp-proxy: proxysrv: users file " + c.message + "\n");
    EXPECT_EQ(p->Stderr().find(hash.substr(8)), std::string::npos) << "names the hash";
  }
  // A missing file, and a help request that does not look.
  for (const bool help : {false, true}) {
    std::string err;
    std::vector<std::string> argv = {"kelp-proxy", "-listen", "127.0.0.1:1", "-cert", "c",
                                     "-key",       "k"};
    if (help) argv.push_back("-h");
    auto p = Process::Spawn(ProxyBin(), argv,
                            CleanEnv({"KELP_PROXY_USERS_FILE=" + dir_.Path() + "/none"}), &err);
    ASSERT_TRUE(p) << err;
    EXPECT_EQ(p->Wait(30s), help ? 0 : 1);
    if (help) {
      EXPECT_EQ(p->Stderr().rfind("Usage of kelp-proxy:\n", 0), 0u) << p->Stderr();
    } else {
      EXPECT_EQ(LogMessage(p->Stderr()), "kelp-proxy: proxysrv: users file: open " + dir_.Path() +
                                             "/none: No such file or directory\n");
    }
  }
}

TEST_F(UsersTest, BadThrottleStopsTheStart) {
  std::string err;
  auto p = Process::Spawn(
      ProxyBin(), {"kelp-proxy", "-listen", "127.0.0.1:1", "-cert", "c", "-key", "k", "-pass", "x"},
      CleanEnv({"KELP_PROXY_AUTH_THROTTLE=10/1"}), &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->Wait(30s), 1);
  EXPECT_EQ(LogMessage(p->Stderr()),
            "kelp-proxy: proxysrv: KELP_PROXY_AUTH_THROTTLE=\"10/1\": time: missing unit in "
            "duration \"1\"\n");
}

// After three failures 127.0.0.1 gets 429 without any check, on either protocol and on the
// connection it keeps, while 127.0.0.2 logs in; once the window from the first failure has
// passed, 127.0.0.1 is let in again.
TEST_F(UsersTest, ThrottlePerAddressAndItsEnd) {
  ASSERT_TRUE(Start({"KELP_PROXY_AUTH_THROTTLE=3/3s"}));
  std::string err;
  auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
  ASSERT_TRUE(c) << err;
  const auto first_failure = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Send(request("ann:wrong")));
    EXPECT_EQ(c->ReadResponse().substr(0, 12), "HTTP/1.1 407");
  }
  for (const char* userpass : {"ann:wrong", "ann:pw-ann"}) {
    SCOPED_TRACE(userpass);
    ASSERT_TRUE(c->Send(request(userpass)));
    const std::string answer = MaskDate(c->ReadResponse());
    EXPECT_TRUE(std::regex_match(answer, std::regex("HTTP/1.1 429 Too Many Requests\r\n"
                                                    "Content-Type: text/plain; charset=utf-8\r\n"
                                                    "Retry-After: [123]\r\n"
                                                    "X-Content-Type-Options: nosniff\r\n"
                                                    "Date: X\r\n"
                                                    "Content-Length: 23\r\n\r\n"
                                                    "too many failed logins\n")))
        << answer;
  }
  EXPECT_EQ(statusOver("h2", "ann:pw-ann"), 429);
  EXPECT_EQ(curlFrom("127.0.0.2", "ann:pw-ann"), "200") << "another address is not braked";
  EXPECT_EQ(origin_->Requests().size(), 1u);

  std::this_thread::sleep_until(first_failure + 3100ms);
  ASSERT_TRUE(c->Send(request("ann:pw-ann")));
  EXPECT_EQ(c->ReadResponse().substr(0, 12), "HTTP/1.1 200") << "the same connection, let in";
  EXPECT_EQ(statusOver("h2", "cid:pw-cid"), 200);
}

// Guesses sent at once on many connections are checked side by side; those beyond the limit
// are refused without a check even while the first ones still run.
TEST_F(UsersTest, GuessesAtOnceGetNoMoreThanTheLimit) {
  ASSERT_TRUE(Start({"KELP_PROXY_AUTH_THROTTLE=3/1m"}));
  std::vector<std::unique_ptr<TLSClient>> conns;
  for (int i = 0; i < 12; ++i) {
    std::string err;
    conns.push_back(TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err));
    ASSERT_TRUE(conns.back()) << err;
  }
  for (int i = 0; i < 12; ++i) {
    // Each a different password, so no two share a hash.
    ASSERT_TRUE(conns[i]->Send(request("ann:guess-" + std::to_string(i))));
  }
  std::map<std::string, int> statuses;
  for (auto& c : conns) ++statuses[c->ReadResponse().substr(9, 3)];
  EXPECT_EQ(statuses["407"], 3);
  EXPECT_EQ(statuses["429"], 9);
}

}  // namespace
}  // namespace kelp::e2e
