// The access log seen from outside: the records the built binary writes for relayed, refused
// and failed requests over HTTP/1.1 and HTTP/2, hostile bytes, a client that leaves, a stopped
// reader, SIGUSR1 after a rename and the stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <fstream>
#include <sstream>

#include "e2e/accesslog_fixture.h"

namespace kelp::e2e {
namespace {

// Every line of the file read by python's json module, as another parser's word: the number
// of lines it parsed as objects, -1 when one failed.
int pythonParses(const std::string& path) {
  RunResult r = RunCommand(
      {"python3", "-c",
       "import json,sys\n"
       "n=0\n"
       "for raw in open(sys.argv[1],'rb').read().split(b'\\n')[:-1]:\n"
       "    o=json.loads(raw.decode('utf-8'))\n"
       "    assert isinstance(o,dict) and len(o)==16\n"
       "    n+=1\n"
       "print(n)\n",
       path});
  if (r.Exit != 0) {
    ADD_FAILURE() << r.Stderr;
    return -1;
  }
  return std::stoi(r.Stdout);
}

std::string str(const JSONObject& o, const char* name) {
  const JSONValue& v = o.at(name);
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not a string>";
}
bool isNull(const JSONObject& o, const char* name) {
  return std::holds_alternative<JSONNull>(o.at(name));
}
double num(const JSONObject& o, const char* name) {
  const JSONValue& v = o.at(name);
  return std::holds_alternative<double>(v) ? std::get<double>(v) : -1;
}

// The field is the text want, or null when want is empty.
void expectText(const JSONObject& o, const char* name, const std::optional<std::string>& want) {
  if (want) {
    EXPECT_EQ(str(o, name), *want) << name;
  } else {
    EXPECT_TRUE(isNull(o, name)) << name;
  }
}

// One request as the test sends it, over either protocol.
struct Req {
  Req(std::string method, std::string target, std::string auth, std::string body = {})
      : Method(std::move(method)),
        Target(std::move(target)),
        Auth(std::move(auth)),
        Body(std::move(body)) {}
  std::string Method;
  std::string Target;
  std::string Auth;  // the "Proxy-Authorization" value; empty: none
  std::string Body;
};

class AccessLogTest : public testing::TestWithParam<std::string> {
 protected:
  bool H2() const { return GetParam() == "h2"; }

  bool Start(Origin::Script script, std::vector<std::string> args = {},
             std::string log = "") {
    origin_ = std::make_unique<Origin>(std::move(script));
    log_ = log.empty() ? dir_.Path() + "/access.log" : log;
    Proxy::Options opts;
    opts.Args = {"-upstream-port", std::to_string(origin_->Port())};
    opts.Args.insert(opts.Args.end(), args.begin(), args.end());
    opts.Env = {"KELP_PROXY_ACCESS_LOG=" + log_};
    std::string err;
    proxy_ = Proxy::Start(opts, &err);
    EXPECT_TRUE(proxy_) << err;
    return proxy_ != nullptr;
  }

  std::string Good() const { return "Basic " + Base64("op:" + proxy_->Opts().Pass); }

  // Sends r on a connection of its own (HTTP/1.1) or a stream of one connection (HTTP/2);
  // the status of the answer, 0 when none came.
  int Send(const Req& r) {
    if (H2()) {
      if (!h2_) {
        std::string err;
        h2_ = H2Client::Dial(proxy_->Port(), &err);
        if (!h2_ || !h2_->Start()) {
          ADD_FAILURE() << err;
          return 0;
        }
      }
      H2Fields f = {{":method", r.Method}, {":scheme", "http"}, {":authority", "127.0.0.1"},
                    {":path", r.Target}};
      if (r.Target.starts_with("/")) f[1].second = "https";
      if (!r.Auth.empty()) f.push_back({"proxy-authorization", r.Auth});
      const int32_t id = h2_->Submit(f, r.Body.empty() ? std::nullopt
                                                       : std::optional<std::string>(r.Body));
      return h2_->Await(id).Status;
    }
    std::string err;
    auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
    if (!c) {
      ADD_FAILURE() << err;
      return 0;
    }
    std::string head = r.Method + " " + r.Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!r.Auth.empty()) head += "Proxy-Authorization: " + r.Auth + "\r\n";
    if (!r.Body.empty()) head += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
    c->Send(head + "\r\n" + r.Body);
    std::string answer = c->ReadResponse();
    // An answer cut short is not complete; its head still tells the status.
    if (answer.empty()) answer = c->Pending();
    return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
  }

  // True once the log holds n lines, within 10 s.
  bool WaitLines(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (lines(readFile(log_)).size() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Stops the proxy (expecting exit 0) and returns the records it wrote.
  std::vector<JSONObject> StopAndRead() {
    h2_.reset();
    EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
    return records(readFile(log_));
  }

  TempDir dir_;
  std::string log_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<H2Client> h2_;
};

TEST_P(AccessLogTest, OneRecordPerAnswerWithItsOutcome) {
  ASSERT_TRUE(Start(
      [](const Received& r) {
        if (r.Head.starts_with("GET /slow ")) {
          return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 3000ms};
        }
        if (r.Head.starts_with("GET /cut ")) {
          return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true};
        }
        return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"};
      },
      {"-timeout", "1s"}));
  const std::string o = "127.0.0.1:" + std::to_string(origin_->Port());
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* what;
    Req req;
    int status;
    const char* outcome;
    std::optional<std::string> user, url, dest;
  };
  const std::string good = Good();
  const Case cases[] = {
      {"relayed, without query or user information",
       {"POST", "http://op:secret@" + o + "/page?session=s3cret#frag", good, "abc"}, 200,
       "relayed", "op", "http://" + o + "/page", o},
      {"no credentials", {"GET", "http://" + o + "/x", ""}, 407, "auth-missing", std::nullopt,
       "http://" + o + "/x", o},
      {"wrong password: the user, not the password",
       {"GET", "http://" + o + "/x", "Basic " + Base64("mallory:guess")}, 407, "auth-bad",
       "mallory", "http://" + o + "/x", o},
      {"origin form", {"GET", "/status?x=1", good}, 400, "not-absolute", "op", "/status",
       std::nullopt},
      {"outside the network", {"GET", "http://10.0.0.1/", good}, 403, "dest-forbidden", "op",
       "http://10.0.0.1/", "10.0.0.1:80"},
      {"destination answers slower than the limit", {"GET", "http://" + o + "/slow", good}, 502,
       "upstream-timeout", "op", "http://" + o + "/slow", o},
      {"destination closes mid-body", {"GET", "http://" + o + "/cut", good}, 200,
       "upstream-failed", "op", "http://" + o + "/cut", o},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.req), c.status);
  }
  const std::vector<JSONObject> got = StopAndRead();
  ASSERT_EQ(got.size(), std::size(cases));
  const std::string text = readFile(log_);
  for (const char* secret : {"secret", "s3cret", "guess", "frag", "Proxy-Authorization"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    const JSONObject& r = got[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(num(r, "status"), c.status);
    EXPECT_EQ(str(r, "outcome"), c.outcome);
    EXPECT_EQ(str(r, "proto"), H2() ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_EQ(str(r, "tls"), "TLSv1.3");
    EXPECT_EQ(str(r, "method"), c.req.Method);
    EXPECT_EQ(str(r, "client").rfind("127.0.0.1:", 0), 0u);
    expectText(r, "user", c.user);
    expectText(r, "url", c.url);
    expectText(r, "dest", c.dest);
    const std::string& t = str(r, "time");
    EXPECT_EQ(t.size(), 24u) << t;
    EXPECT_EQ(t.back(), 'Z') << t;
    EXPECT_GE(num(r, "duration_ms"), 0);
    const bool exchanged = c.status == 200;
    EXPECT_EQ(isNull(r, "upstream_ms"), !exchanged);
    EXPECT_EQ(isNull(r, "reused"), !exchanged);
  }
  EXPECT_EQ(num(got[0], "bytes_in"), 3);
  EXPECT_EQ(num(got[0], "bytes_out"), 5);
  EXPECT_EQ(num(got[6], "bytes_out"), 9);  // what the client got of the cut answer
  // HTTP/2: one connection carries every request; HTTP/1.1: one connection each.
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(num(got[i], "conn") == num(got[0], "conn"), H2()) << i;
  }
  EXPECT_EQ(pythonParses(log_), static_cast<int>(got.size()));

  // The packaged fail2ban filter finds the one wrong password, by its address.
  RunResult f2b = RunCommand({"fail2ban-regex", "--print-all-matched", log_,
                              std::string(KELP_SOURCE_DIR) +
                                  "/debian/fail2ban/filter.d/kelp-proxy.conf"});
  ASSERT_EQ(f2b.Exit, 0) << f2b.Stderr;
  EXPECT_NE(f2b.Stdout.find("7 lines, 0 ignored, 1 matched, 6 missed"), std::string::npos)
      << f2b.Stdout;
}

TEST_P(AccessLogTest, HostileBytesGiveOneValidLineEach) {
  ASSERT_TRUE(Start([](const Received&) {
    return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  }));
  const std::string o = "http://127.0.0.1:" + std::to_string(origin_->Port());
  const std::string nasty = std::string("a\"b\\c\r\nd\0e\x01\x7f\xff\xc3\x28\xed\xa0\x80", 18) +
                            "\n{\"forged\":true}";
  const std::string fffd = "\xef\xbf\xbd";
  // The HTTP/2 test client sends no field that large.
  const std::size_t big = H2() ? 16 * 1024 : 100 * 1024;
  const std::string long_user(big, 'u');
  const std::vector<Req> reqs = {
      {"GET", o + "/x", "Basic " + Base64(nasty + ":pw")},
      {"GET", o + "/x", "Basic " + Base64(long_user + ":pw")},
      {"GET", o + "/" + std::string(big, 'p'), Good()},
      {"GET", o + "/%22%5C%0D%0A\xff\xfe\"\\", Good()},
      {"G\"E\\T", o + "/m", Good()},
      {"M\xff\xc3\x28" + std::string(3000, 'M'), o + "/m", Good()},
  };
  // HTTP/2 refuses the methods on the wire (a reset, no answer): a connection each.
  std::size_t answered = 0;
  for (const Req& r : reqs) {
    const int status = Send(r);
    answered += status != 0;
    h2_.reset();
  }
  EXPECT_GE(answered, 3u);
  const std::vector<JSONObject> got = StopAndRead();
  EXPECT_EQ(got.size(), answered);
  EXPECT_EQ(pythonParses(log_), static_cast<int>(answered));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(str(got[0], "user"), std::string("a\"b\\c\r\nd", 8) + '\0' + "e\x01\x7f" + fffd +
                                     fffd + "(" + fffd + fffd + fffd +
                                     "\n{\"forged\"");  // the user name ends at the first ":"
  EXPECT_EQ(str(got[1], "user"), std::string(2048, 'u') + "...");
  EXPECT_EQ(str(got[2], "url").size(), 2048u + 3);
  for (const std::string& line : lines(readFile(log_))) EXPECT_LE(line.size(), 8192u);
}

TEST_P(AccessLogTest, ClientGoneMidAnswer) {
  const std::string big(8 << 20, 'b');
  ASSERT_TRUE(Start([&](const Received&) {
    return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                         "\r\n\r\n" + big};
  }));
  const std::string target = "http://127.0.0.1:" + std::to_string(origin_->Port()) + "/big";
  if (H2()) {
    std::string err;
    H2Client::Options opts;
    opts.AutoWindow = false;  // reads nothing past the first window, then leaves
    auto c = H2Client::Dial(proxy_->Port(), &err, opts);
    ASSERT_TRUE(c && c->Start()) << err;
    const int32_t id = c->Submit({{":method", "GET"}, {":scheme", "http"},
                                  {":authority", "127.0.0.1"}, {":path", target},
                                  {"proxy-authorization", Good()}});
    ASSERT_TRUE(c->RunUntil([&] { return c->Stream(id).Status != 0; }));
  } else {
    std::string err;
    auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
    ASSERT_TRUE(c) << err;
    c->Send("GET " + target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + Good() +
            "\r\n\r\n");
    ASSERT_TRUE(origin_->WaitRequests(1));
    std::this_thread::sleep_for(200ms);
  }
  // The client is gone; its record comes once the proxy notices.
  std::this_thread::sleep_for(500ms);
  const std::vector<JSONObject> got = StopAndRead();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(got[0], "outcome"), "client-gone");
  EXPECT_EQ(num(got[0], "status"), 200);
  EXPECT_LT(num(got[0], "bytes_out"), static_cast<double>(big.size()));
}

// The client leaves while the destination has not answered: no answer head went out.
TEST_P(AccessLogTest, ClientGoneBeforeAnswerHead) {
  ASSERT_TRUE(Start([](const Received&) {
    return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 60s};
  }));
  const std::string o = "127.0.0.1:" + std::to_string(origin_->Port());
  const std::string target = "http://" + o + "/never";
  // Each client leaves at the end of its block. HTTP/2: first a stream reset on a connection
  // that stays, then the whole connection closed. HTTP/1.1: closed abruptly, then politely
  // with close_notify first.
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second);
    const std::size_t n = second ? 2 : 1;
    std::string err;
    if (H2()) {
      auto c = H2Client::Dial(proxy_->Port(), &err);
      ASSERT_TRUE(c && c->Start()) << err;
      const int32_t id = c->Submit({{":method", "GET"}, {":scheme", "http"},
                                    {":authority", "127.0.0.1"}, {":path", target},
                                    {"proxy-authorization", Good()}});
      ASSERT_TRUE(c->RunUntil([&] { return origin_->Requests().size() == n; }));
      if (!second) {
        c->Reset(id, NGHTTP2_CANCEL);
        ASSERT_TRUE(WaitLines(n));
        EXPECT_FALSE(c->Closed);
      }
    } else {
      auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
      ASSERT_TRUE(c) << err;
      c->Send("GET " + target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + Good() +
              "\r\n\r\n");
      ASSERT_TRUE(origin_->WaitRequests(n));
      if (second) {
        ASSERT_TRUE(c->CloseNotify());
      }
    }
    ASSERT_TRUE(WaitLines(n));
  }
  const std::vector<JSONObject> got = StopAndRead();
  ASSERT_EQ(got.size(), 2u);
  for (const JSONObject& r : got) {
    EXPECT_EQ(num(r, "status"), 0);
    EXPECT_EQ(str(r, "outcome"), "client-gone");
    EXPECT_EQ(str(r, "method"), "GET");
    EXPECT_EQ(str(r, "url"), target);
    EXPECT_EQ(str(r, "dest"), o);
    EXPECT_EQ(str(r, "user"), "op");
    EXPECT_EQ(num(r, "bytes_out"), 0);
    EXPECT_TRUE(isNull(r, "upstream_ms"));
  }
}

// A relayed answer whose body breaks off: the status that went out, and why it broke.
TEST_P(AccessLogTest, RelayedAnswerCutMidBody) {
  ASSERT_TRUE(Start(
      [](const Received& r) {
        // Nine bytes of a hundred; then the connection closes, or stays open and silent.
        return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
                             r.Head.starts_with("GET /closed ")};
      },
      {"-timeout", "1s"}));
  const std::string o = "127.0.0.1:" + std::to_string(origin_->Port());
  struct Case {
    const char* what;
    const char* path;
    const char* outcome;
  };
  const Case cases[] = {
      {"destination closes mid-body", "/closed", "upstream-failed"},
      {"time limit passes mid-body", "/stalled", "upstream-timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send({"GET", "http://" + o + c.path, Good()}), 200);
  }
  const std::vector<JSONObject> got = StopAndRead();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    const JSONObject& r = got[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(num(r, "status"), 200);
    EXPECT_EQ(str(r, "outcome"), c.outcome);
    EXPECT_EQ(str(r, "url"), "http://" + o + c.path);
    EXPECT_EQ(str(r, "dest"), o);
    EXPECT_EQ(num(r, "bytes_out"), 9);
    EXPECT_GE(num(r, "upstream_ms"), 0);
    EXPECT_TRUE(std::holds_alternative<bool>(r.at("reused")));
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, AccessLogTest, testing::Values("http/1.1", "h2"),
                         [](const auto& info) { return info.param == "h2" ? "H2" : "H1"; });

// A proxy logging to a file, for the answers the server gives itself.
class AccessLogServerAnswers : public testing::Test {
 protected:
  void SetUp() override {
    Proxy::Options opts;
    opts.Env = {"KELP_PROXY_ACCESS_LOG=" + log_};
    std::string err;
    proxy_ = Proxy::Start(opts, &err);
    ASSERT_TRUE(proxy_) << err;
  }
  // Stops the proxy and returns its records.
  std::vector<JSONObject> StopAndRead() {
    EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
    return records(readFile(log_));
  }
  // A record of the server's own answer, with what it could read of the head.
  static void expectOwn(const JSONObject& r, int status, const char* proto,
                        const std::optional<std::string>& method,
                        const std::optional<std::string>& url) {
    EXPECT_EQ(num(r, "status"), status);
    EXPECT_EQ(str(r, "outcome"), "server-answer");
    EXPECT_EQ(str(r, "proto"), proto);
    expectText(r, "method", method);
    expectText(r, "url", url);
    EXPECT_TRUE(isNull(r, "user"));
    EXPECT_TRUE(isNull(r, "upstream_ms"));
    EXPECT_TRUE(isNull(r, "reused"));
  }

  TempDir dir_;
  const std::string log_ = dir_.Path() + "/access.log";
  std::unique_ptr<Proxy> proxy_;
};

// The server's own answers to requests it cannot hand over, over HTTP/1.x.
TEST_F(AccessLogServerAnswers, RecordedWithWhatCouldBeRead) {
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    std::optional<std::string> method, url;
    const char* proto;
  };
  const Case cases[] = {
      {"unreadable request line", "GET\r\n\r\n", 400, std::nullopt, std::nullopt, "HTTP/1.1"},
      {"no Host", "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", 400, "GET", "http://127.0.0.1/",
       "HTTP/1.1"},
      {"version", "GET /v?q HTTP/3.0\r\nHost: x\r\n\r\n", 505, "GET", "/v", "HTTP/1.1"},
      {"transfer coding", "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "POST", "/t", "HTTP/1.1"},
      {"expectation", "PUT /e HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417, "PUT", "/e",
       "HTTP/1.1"},
      {"head too large: nothing of it is taken",
       "GET /big HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100 * 1024, 'x') + "\r\n\r\n", 431,
       std::nullopt, std::nullopt, "HTTP/1.1"},
      {"OPTIONS *", "OPTIONS * HTTP/1.0\r\nHost: x\r\n\r\n", 200, "OPTIONS", "*", "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    auto conn = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
    ASSERT_TRUE(conn) << err;
    conn->Send(c.bytes);
    const std::string answer = conn->ReadResponse();
    EXPECT_EQ(answer.substr(9, 3), std::to_string(c.status)) << answer.substr(0, 100);
  }
  const std::vector<JSONObject> got = StopAndRead();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    expectOwn(got[i], c.status, c.proto, c.method, c.url);
  }
}

// The server's own answers over HTTP/2; a request it resets gets no answer and no record.
TEST_F(AccessLogServerAnswers, OverHTTP2) {
  std::string err;
  auto c = H2Client::Dial(proxy_->Port(), &err);
  ASSERT_TRUE(c && c->Start()) << err;
  const auto get = [](std::string path, std::string scheme = "https") {
    return H2Fields{{":method", "GET"}, {":scheme", std::move(scheme)},
                    {":authority", "127.0.0.1"}, {":path", std::move(path)}};
  };
  const auto with = [](H2Fields f, std::string name, std::string value) {
    f.emplace_back(std::move(name), std::move(value));
    return f;
  };
  H2Fields big = get("/big");
  for (int i = 0; i < 20; ++i) {
    big.emplace_back("x-big-" + std::to_string(i), std::string(60000, 'b'));
  }
  struct Case {
    const char* what;
    H2Fields fields;
    int status;  // 0: reset, not answered
    std::optional<std::string> method, url;
  };
  const Case cases[] = {
      {"connection field", with(get("/c?q=1"), "connection", "keep-alive"), 400, "GET", "/c"},
      {"te other than trailers", with(get("/t", "http"), "te", "gzip"), 400, "GET",
       "http://127.0.0.1/t"},
      {"header list over the limit: nothing of it is taken", big, 431, std::nullopt,
       std::nullopt},
      {"unknown scheme", get("/", "ftp"), 0, std::nullopt, std::nullopt},
      {"upper-case field name", with(get("/u"), "X-Upper", "1"), 0, std::nullopt, std::nullopt},
  };
  std::vector<const Case*> answered;
  std::vector<std::size_t> body_sizes;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const H2Stream& s = c->Await(c->Submit(tc.fields));
    ASSERT_TRUE(s.Closed);
    EXPECT_EQ(s.Reset, tc.status == 0);
    EXPECT_EQ(s.Status, tc.status);
    if (tc.status != 0) {
      answered.push_back(&tc);
      body_sizes.push_back(s.Body.size());
    }
  }
  c.reset();
  const std::vector<JSONObject> got = StopAndRead();
  ASSERT_EQ(got.size(), answered.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Case& tc = *answered[i];
    SCOPED_TRACE(tc.what);
    expectOwn(got[i], tc.status, "HTTP/2.0", tc.method, tc.url);
    EXPECT_EQ(num(got[i], "conn"), num(got[0], "conn"));
    EXPECT_EQ(num(got[i], "bytes_out"), static_cast<double>(body_sizes[i]));
  }
}

// A start that cannot open its file ends at once, in the log's usual form.
TEST(AccessLogStart, UnopenableFileIsFatal) {
  TempDir dir;
  CertFiles cert = MakeCert(dir.Path());
  RunResult r = RunCommand({ProxyBin(), "-listen", "127.0.0.1:" + std::to_string(FreePort()),
                            "-cert", cert.Cert, "-key", cert.Key, "-pass", "x"},
                           CleanEnv({"KELP_PROXY_ACCESS_LOG=/nonexistent-dir/y"}), 10s);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Stderr.find(
                " kelp-proxy: access log: open /nonexistent-dir/y: No such file or directory\n"),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(r.Stderr.find("listening on"), std::string::npos) << r.Stderr;
}

// logrotate's way: rename, then SIGUSR1. A new file appears, and no record is lost.
TEST_F(AccessLogLifecycle, ReopenAfterRenameAndFlushOnStop) {
  const std::string log = dir_.Path() + "/access.log";
  Proxy::Options opts;
  opts.Env = {"KELP_PROXY_ACCESS_LOG=" + log};
  ASSERT_TRUE(Start(opts));
  EXPECT_EQ(Burst(300), 300);
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_TRUE(proxy_->Signal(SIGUSR1));
  EXPECT_EQ(Burst(300), 300);
  // Both signals right after a burst: the stop must write what is still queued.
  ASSERT_TRUE(proxy_->Signal(SIGUSR1));
  EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
  const std::size_t old_n = records(readFile(log + ".1")).size();
  const std::size_t new_n = records(readFile(log)).size();
  EXPECT_EQ(old_n + new_n, 600u);
  EXPECT_GT(new_n, 0u);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Standard output that nobody reads: requests keep flowing, records are dropped and counted.
TEST_F(AccessLogLifecycle, StoppedReaderOnStandardOutput) {
  ASSERT_TRUE(StartWithStoppedReader());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Burst(6000), 6000);
  EXPECT_GT(DroppedLine(1, 5s), 0) << proxy_->Stderr();
  EXPECT_EQ(Burst(500), 500);  // still flowing
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Stopped within the shutdown's limits although the writer is stuck.
  EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
}

// The variable unset: no record anywhere, standard output stays empty.
TEST_F(AccessLogLifecycle, OffByDefault) {
  ASSERT_TRUE(Start({}));
  EXPECT_EQ(Burst(10), 10);
  ASSERT_TRUE(proxy_->Signal(SIGUSR1));  // ignored, never fatal
  EXPECT_EQ(Burst(10), 10);
  EXPECT_EQ(proxy_->Stop(), 0);
  EXPECT_EQ(proxy_->Stdout(), "");
}

}  // namespace
}  // namespace kelp::e2e
