// The relay seen from outside: curl as a real client, and exact bytes over raw TLS for the
// proxy's own answers, the relayed answers' framing and what the destination receives.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/h2client.h"
#include "e2e/harness.h"
#include "platform/util/gzip_testing.h"

namespace kelp::e2e {
namespace {

// Answers by path: the test scripts the destination's bytes for each.
using Routes = std::vector<std::pair<std::string, Origin::Reply>>;

std::string pathOf(const Received& r) {
  size_t sp = r.Head.find(' ');
  size_t sp2 = r.Head.find(' ', sp + 1);
  return r.Head.substr(sp + 1, sp2 - sp - 1);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

std::string chunked(const std::string& body, size_t piece) {
  std::ostringstream out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    out << std::hex << part.size() << "\r\n" << part << "\r\n";
  }
  out << "0\r\n\r\n";
  return out.str();
}

// The data of a chunked body that has every chunk but the last, which a cut answer must not
// carry; "<bad>" otherwise.
std::string cutChunked(std::string_view body) {
  if (body.ends_with("0\r\n\r\n")) return "<bad>";
  return Dechunk(std::string(body) + "0\r\n\r\n");
}

std::string head(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? answer : answer.substr(0, p + 4);
}

class RelayTest : public testing::Test {
 protected:
  // Starts the destination and the proxy permitting the destination's port.
  bool Start(Routes routes, std::vector<std::string> args = {}, bool one_core = false) {
    origin_ = std::make_unique<Origin>([routes = std::move(routes)](const Received& r) {
      std::string path = pathOf(r);
      for (const auto& [p, reply] : routes) {
        if (p == path) return reply;
      }
      return Origin::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    });
    Proxy::Options opts;
    opts.OneCore = one_core;
    opts.Args = {"-upstream-port", std::to_string(origin_->Port())};
    opts.Args.insert(opts.Args.end(), args.begin(), args.end());
    std::string err;
    proxy_ = Proxy::Start(opts, &err);
    EXPECT_TRUE(proxy_) << err;
    return proxy_ != nullptr;
  }

  void TearDown() override {
    if (proxy_) {
      EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
    }
  }

  std::unique_ptr<TLSClient> Dial() {
    std::string err;
    auto c = TLSClient::Dial(proxy_->Port(), {"http/1.1"}, &err);
    EXPECT_TRUE(c) << err;
    return c;
  }

  // "http://127.0.0.1:ORIGIN" + path
  std::string Target(std::string_view path) const { return origin_->URL() + std::string(path); }

  std::vector<std::string> Curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {
        "curl",       "-sS", "--proxy", "https://" + proxy_->Addr(), "--proxy-insecure",
        "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(RelayTest, CurlMainPaths) {
  const std::string big = pattern(3 << 20);
  ASSERT_TRUE(Start({{"/page",
                      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 14\r\n\r\n"
                       "<p>a page</p>\n"}},
                     {"/echo", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsent"}},
                     {"/big",
                      {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" +
                       chunked(big, 60000)}}}));
  const std::string user = "op:" + proxy_->Opts().Pass;
  TempDir tmp;
  const std::string out = tmp.Path() + "/out";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string status;  // as curl's %{http_code}
    std::string body;
    std::string request_line;  // what the destination got; empty: nothing
    std::string request_body;
  };
  const Case cases[] = {
      {"GET",
       {"--proxy-user", user, Target("/page")},
       "200",
       "<p>a page</p>\n",
       "GET /page HTTP/1.1",
       ""},
      {"POST with a body",
       {"--proxy-user", user, "--data-binary", "a=1&b=2", Target("/echo")},
       "200",
       "sent",
       "POST /echo HTTP/1.1",
       "a=1&b=2"},
      {"HTTP/1.0 client",
       {"--proxy-user", user, "--http1.0", Target("/page")},
       "200",
       "<p>a page</p>\n",
       "GET /page HTTP/1.1",
       ""},
      {"large streamed body",
       {"--proxy-user", user, Target("/big")},
       "200",
       big,
       "GET /big HTTP/1.1",
       ""},
      {"no credentials", {Target("/page")}, "407", "proxy authentication required\n", "", ""},
      {"wrong password",
       {"--proxy-user", "op:nope", Target("/page")},
       "407",
       "proxy authentication required\n",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = origin_->Requests().size();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, "-w", "%{http_code}"});
    RunResult r = RunCommand(Curl(args));
    EXPECT_EQ(r.Exit, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, c.status);
    std::ifstream f(out, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body.size(), c.body.size());
    EXPECT_TRUE(body == c.body) << body.substr(0, 200);
    std::vector<Received> got = origin_->Requests();
    if (c.request_line.empty()) {
      EXPECT_EQ(got.size(), before) << "a refused request reached the destination";
      continue;
    }
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Head.substr(0, got.back().Head.find("\r\n")), c.request_line);
    EXPECT_EQ(got.back().Body, c.request_body);
    EXPECT_EQ(got.back().Head.find("Proxy-Authorization"), std::string::npos);
  }
}

// Confined to one CPU the proxy runs one io thread, and its connections share it without
// strands: requests at once on several connections, a streamed body among them, and the
// graceful stop in TearDown.
TEST_F(RelayTest, OnOneCore) {
  const std::string big = pattern(3 << 20);
  ASSERT_TRUE(Start(
      {{"/page", {"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n<p>a page</p>\n"}},
       {"/big", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big, 60000)}}},
      {}, true));
  TempDir tmp;
  std::vector<std::string> args = {"--proxy-user", "op:" + proxy_->Opts().Pass, "--parallel",
                                   "--parallel-immediate"};
  for (int i = 0; i < 6; ++i) {
    const std::string path = i % 3 == 0 ? "/big" : "/page";
    args.insert(args.end(), {Target(path), "-o", tmp.Path() + "/out" + std::to_string(i)});
  }
  RunResult r = RunCommand(Curl(args));
  ASSERT_EQ(r.Exit, 0) << r.Stderr;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    std::ifstream f(tmp.Path() + "/out" + std::to_string(i), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(body == (i % 3 == 0 ? big : std::string("<p>a page</p>\n")))
        << body.size() << " bytes";
  }
  EXPECT_EQ(origin_->Requests().size(), 6u);
}

TEST_F(RelayTest, CurlUploadsLargeBody) {
  ASSERT_TRUE(Start({{"/up", {"HTTP/1.1 204 No Content\r\n\r\n"}}}));
  TempDir tmp;
  const std::string upload = pattern(2 << 20);
  {
    std::ofstream f(tmp.Path() + "/upload", std::ios::binary);
    f << upload;
  }
  RunResult r =
      RunCommand(Curl({"--proxy-user", "op:" + proxy_->Opts().Pass, "-T", tmp.Path() + "/upload",
                       "-o", "/dev/null", "-w", "%{http_code}", Target("/up")}));
  EXPECT_EQ(r.Exit, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "204");
  std::vector<Received> got = origin_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Head.rfind("PUT /up HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(got[0].Body == upload) << "got " << got[0].Body.size() << " bytes";
}

TEST_F(RelayTest, OwnAnswersByteForByte) {
  ASSERT_TRUE(Start({{"/hangup", {"", true}}}));
  auto c = Dial();
  ASSERT_TRUE(c);
  const std::string auth = proxy_->AuthLine();
  const std::string k407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Proxy-Authenticate: Basic realm=\"kelp-proxy\"\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: X\r\n"
      "Content-Length: 30\r\n"
      "\r\n"
      "proxy authentication required\n";
  const std::string k400 =
      "HTTP/1.1 400 Bad Request\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: X\r\n"
      "Content-Length: 30\r\n"
      "\r\n"
      "absolute http:// URL required\n";
  const std::string k403 =
      "HTTP/1.1 403 Forbidden\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: X\r\n"
      "Content-Length: 24\r\n"
      "\r\n"
      "destination not allowed\n";
  const std::string o = std::to_string(origin_->Port());
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  // All on one connection: none of these answers closes it.
  const Case cases[] = {
      {"no credentials", "GET " + Target("/") + " HTTP/1.1\r\nHost: x\r\n\r\n", k407},
      {"wrong credentials",
       "GET " + Target("/") + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic b3A6eA==\r\n\r\n",
       k407},
      {"origin form before credentials", "GET /status HTTP/1.1\r\nHost: x\r\n\r\n", k407},
      {"CONNECT before credentials",
       "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n", k407},
      {"refused destination before credentials", "GET http://10.1.2.3/ HTTP/1.1\r\nHost: x\r\n\r\n",
       k407},
      {"HTTP/2 preface line goes on to the credential check", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n",
       k407},
      {"origin form", "GET /status HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", k400},
      {"CONNECT",
       "CONNECT 127.0.0.1:" + o + " HTTP/1.1\r\nHost: 127.0.0.1:" + o + "\r\n" + auth + "\r\n",
       k400},
      {"https target", "GET https://127.0.0.1:" + o + "/ HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       k400},
      {"other port", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", k403},
      {"no port", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", k403},
      {"host name", "GET http://localhost:" + o + "/ HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       k403},
      {"outside the network",
       "GET http://10.1.2.3:" + o + "/ HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", k403},
      {"HTTP/1.0 client", "GET /status HTTP/1.0\r\nConnection: keep-alive\r\n" + auth + "\r\n",
       "HTTP/1.0 400 Bad Request\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Date: X\r\n"
       "Content-Length: 30\r\n"
       "Connection: keep-alive\r\n"
       "\r\n"
       "absolute http:// URL required\n"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    ASSERT_TRUE(c->Send(cs.request));
    EXPECT_EQ(MaskDate(c->ReadResponse()), cs.answer);
  }
  EXPECT_TRUE(origin_->Requests().empty()) << "a refused request reached the destination";

  // A destination that hangs up without answering.
  ASSERT_TRUE(c->Send("GET " + Target("/hangup") + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  std::string answer = c->ReadResponse();
  std::string body = BodyOf(answer);
  const std::string prefix = "upstream: Get \"" + Target("/hangup") + "\": ";
  EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
  EXPECT_GT(body.size(), prefix.size() + 1) << "a cause follows";
  EXPECT_EQ(body.find('\n'), body.size() - 1) << "one line";
  EXPECT_EQ(MaskDate(answer),
            "HTTP/1.1 502 Bad Gateway\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: X\r\n"
            "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "\r\n" +
                body);
}

TEST_F(RelayTest, UpstreamTimeLimit) {
  ASSERT_TRUE(Start({{"/slow", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 5000ms}}},
                    {"-timeout", "500ms"}));
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET http://u:secret@127.0.0.1:" + std::to_string(origin_->Port()) +
                      "/slow HTTP/1.1\r\nHost: x\r\n" + proxy_->AuthLine() + "\r\n"));
  std::string answer = c->ReadResponse();
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer;
  EXPECT_EQ(BodyOf(answer),
            "upstream: Get \"http://u:***@127.0.0.1:" + std::to_string(origin_->Port()) +
                "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                "headers)\n");
}

TEST_F(RelayTest, RelayedAnswers) {
  const std::string k5000 = pattern(5000);
  ASSERT_TRUE(Start({
      {"/fine", {"HTTP/1.1 200 Fine\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"}},
      {"/299",
       {"HTTP/1.1 299 Whatever\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
        "Content-Length: 0\r\n\r\n"}},
      {"/ten", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n0123456789", true}},
      {"/5000",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunked(k5000, 1000)}},
      {"/304",
       {"HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
        "Etag: \"v1\"\r\n\r\n"}},
      {"/head", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1234\r\n\r\n"}},
      {"/302",
       {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
        "Content-Length: 0\r\n\r\n"}},
      {"/multi",
       {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nZ-Last: z\r\n"
        "Content-Type: text/plain\r\nContent-Length: 1\r\n\r\nm"}},
      {"/pragma",
       {"HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: text/plain\r\n"
        "Content-Length: 1\r\n\r\np"}},
  }));
  auto c = Dial();
  ASSERT_TRUE(c);
  const std::string auth = proxy_->AuthLine();
  struct Case {
    const char* what;
    std::string method, path, answer;
  };
  // One connection throughout: every answer here leaves it open.
  const Case cases[] = {
      {"own reason phrase replaced", "GET", "/fine",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nDate: X\r\n\r\nok"},
      {"code without a standard phrase; destination's Date kept", "GET", "/299",
       "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n"
       "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n"},
      {"small body gets a computed length", "GET", "/ten",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 10\r\n\r\n"
       "0123456789"},
      {"304 without body fields", "GET", "/304",
       "HTTP/1.1 304 Not Modified\r\nEtag: \"v1\"\r\nDate: X\r\n\r\n"},
      {"HEAD keeps its length", "HEAD", "/head",
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: text/plain\r\nDate: X\r\n\r\n"},
      {"redirect relayed, not followed", "GET", "/302",
       "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n"
       "Location: http://127.0.0.1:1/elsewhere\r\nDate: X\r\n\r\n"},
      {"several values stay several fields", "GET", "/multi",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\n"
       "Set-Cookie: b=2\r\nZ-Last: z\r\nDate: X\r\n\r\nm"},
      {"Pragma: no-cache alone also gets Cache-Control, in name order", "GET", "/pragma",
       "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: 1\r\n"
       "Content-Type: text/plain\r\nPragma: no-cache\r\nDate: X\r\n\r\np"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    ASSERT_TRUE(
        c->Send(cs.method + " " + Target(cs.path) + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
    std::string got = c->ReadResponse(cs.method == "HEAD");
    // A destination's own Date is compared as it is.
    EXPECT_EQ(cs.answer.find("Date: X") == std::string::npos ? got : MaskDate(got), cs.answer);
  }

  SCOPED_TRACE("5000 bytes without length go chunked");
  ASSERT_TRUE(c->Send("GET " + Target("/5000") + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  std::string answer = c->ReadResponse();
  EXPECT_EQ(MaskDate(head(answer)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(Dechunk(BodyOf(answer)) == k5000);
  EXPECT_TRUE(c->Pending().empty()) << "bytes after the answer";
}

TEST_F(RelayTest, KeepAliveAndClose) {
  ASSERT_TRUE(
      Start({{"/a", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Type: text/plain\r\n\r\na"}},
             {"/closing",
              {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\nContent-Type: "
               "text/plain\r\n\r\nc",
               true}},
             {"/keepalive",
              {"HTTP/1.1 200 OK\r\nConnection: keep-alive, x\r\nContent-Length: 1\r\nContent-Type: "
               "text/plain\r\n\r\nk"}}}));
  const std::string auth = proxy_->AuthLine();
  const std::string a = "GET " + Target("/a") + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> requests;
    std::string last_answer;
    bool closed;
  };
  const Case cases[] = {
      {"three requests on one connection",
       {a, a, a},
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nDate: X\r\n\r\na",
       false},
      {"client asks to close",
       {a, "GET " + Target("/a") + " HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nDate: X\r\nConnection: "
       "close\r\n\r\na",
       true},
      {"destination's Connection: close",
       {"GET " + Target("/closing") + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\nContent-Type: "
       "text/plain\r\nDate: X\r\n\r\nc",
       true},
      {"destination's other Connection values have no effect",
       {a, "GET " + Target("/keepalive") + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"},
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, x\r\nContent-Length: 1\r\nContent-Type: "
       "text/plain\r\nDate: X\r\n\r\nk",
       false},
      {"HTTP/1.0 client",
       {"GET " + Target("/a") + " HTTP/1.0\r\n" + auth + "\r\n"},
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nDate: X\r\n\r\na",
       true},
      {"HTTP/1.0 client asking for keep-alive",
       {"GET " + Target("/a") + " HTTP/1.0\r\nConnection: keep-alive\r\n" + auth + "\r\n"},
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nDate: X\r\nConnection: "
       "keep-alive\r\n\r\na",
       false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto c = Dial();
    ASSERT_TRUE(c);
    std::string last;
    for (const std::string& req : cs.requests) {
      ASSERT_TRUE(c->Send(req));
      last = c->ReadResponse();
      ASSERT_FALSE(last.empty());
    }
    EXPECT_EQ(MaskDate(last), cs.last_answer);
    if (cs.closed) {
      EXPECT_TRUE(c->ClosedByPeer());
    } else {
      // Still open: another request is served on it.
      ASSERT_TRUE(c->Send(a));
      EXPECT_EQ(BodyOf(c->ReadResponse()), "a");
    }
  }
}

TEST_F(RelayTest, WhatTheDestinationReceives) {
  ASSERT_TRUE(Start({{"/a%2Fb?x=1", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
                     {"/", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
                     {"/p", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}}));
  const std::string auth = proxy_->AuthLine();
  const std::string host = "127.0.0.1:" + std::to_string(origin_->Port());
  struct Case {
    const char* what;
    std::string request;
    std::string received;
  };
  const Case cases[] = {
      {"target in origin form, Host from the target, fields sorted, gzip asked last",
       "GET http://" + host + "/a%2Fb?x=1 HTTP/1.1\r\nHost: other.example\r\n" + auth +
           "Zeta: 1\r\nAccept: a\r\nalpha: 2\r\nAccept: b\r\nUser-Agent: t/1\r\n"
           "Proxy-Connection: keep-alive\r\nAuthorization: Bearer k\r\n\r\n",
       "GET /a%2Fb?x=1 HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: t/1\r\n"
           "Accept: a\r\nAccept: b\r\nAlpha: 2\r\nAuthorization: Bearer k\r\n"
           "Proxy-Connection: keep-alive\r\nZeta: 1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"empty path, HTTP/1.0 client, Pragma without Cache-Control",
       "GET http://" + host + " HTTP/1.0\r\n" + auth +
           "User-Agent: t/1\r\nPragma: no-cache\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: t/1\r\nCache-Control: no-cache\r\n"
           "Pragma: no-cache\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"userinfo becomes Authorization; client's own encoding kept",
       "POST http://u:p@" + host + "/p HTTP/1.1\r\nHost: x\r\n" + auth +
           "User-Agent: t/1\r\nAccept-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
       "POST /p HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: t/1\r\nContent-Length: 5\r\n"
           "Accept-Encoding: identity\r\nAuthorization: Basic dTpw\r\n\r\nhello"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    size_t before = origin_->Requests().size();
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(cs.request));
    std::string answer = c->ReadResponse();
    EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u);
    EXPECT_EQ(answer.substr(8, 5), " 200 ") << answer;
    std::vector<Received> got = origin_->Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Raw, cs.received);
  }
}

TEST_F(RelayTest, GzipAnswers) {
  const std::string page = "<p>" + std::string(3000, 'z') + "</p>";
  const std::string packed = testutil::GzipOf(page);
  ASSERT_TRUE(Start({{"/gz",
                      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n"
                       "Content-Length: " +
                       std::to_string(packed.size()) + "\r\n\r\n" + packed}}}));
  auto c = Dial();
  ASSERT_TRUE(c);
  const std::string req = "GET " + Target("/gz") + " HTTP/1.1\r\nHost: x\r\n" + proxy_->AuthLine();

  SCOPED_TRACE("the proxy asked for gzip: the client gets the page decoded");
  ASSERT_TRUE(c->Send(req + "\r\n"));
  std::string answer = c->ReadResponse();
  EXPECT_EQ(MaskDate(head(answer)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: X\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(Dechunk(BodyOf(answer)), page);

  SCOPED_TRACE("the client asked for gzip itself: it gets the destination's bytes");
  ASSERT_TRUE(c->Send(req + "Accept-Encoding: gzip\r\n\r\n"));
  answer = c->ReadResponse();
  EXPECT_EQ(MaskDate(head(answer)),
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                std::to_string(packed.size()) + "\r\nContent-Type: text/html\r\nDate: X\r\n\r\n");
  EXPECT_TRUE(BodyOf(answer) == packed);
}

// The destination sends the start of a body and then nothing: the time limit ends the copy.
TEST_F(RelayTest, TimeLimitDuringBody) {
  const std::string part = pattern(3000);
  ASSERT_TRUE(Start({{"/chunked",
                      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                       "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                       part + "\r\n"}},
                     {"/length",
                      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 10000\r\n\r\n" +
                       part}}},
                    {"-timeout", "1s"}));
  const std::string auth = proxy_->AuthLine();

  SCOPED_TRACE("chunked: the part, then the close without the last chunk");
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET " + Target("/chunked") + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  std::string answer = c->ReadAll();
  EXPECT_EQ(MaskDate(head(answer)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(cutChunked(BodyOf(answer)) == part) << BodyOf(answer).size() << " body bytes";
  EXPECT_TRUE(c->GotCloseNotify());

  SCOPED_TRACE("with Content-Length: fewer bytes, then the connection closes");
  c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET " + Target("/length") + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  answer = c->ReadAll();
  EXPECT_EQ(MaskDate(head(answer)),
            "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\nContent-Type: text/plain\r\nDate: "
            "X\r\n\r\n");
  EXPECT_TRUE(BodyOf(answer) == part) << BodyOf(answer).size() << " body bytes";
}

// Answers whose destination closes mid-body: chunked, chunked and small enough to be held
// whole, and with a length.
Routes cutRoutes(const std::string& part) {
  return {
      {"/chunked",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        "bb8\r\n" +
            part + "\r\n",
        true}},
      {"/small",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n0123456789\r\n",
        true}},
      {"/length",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10000\r\n\r\n" + part,
        true}},
  };
}

// A destination that stops in the middle of a body, or sends a broken one: the client must
// be able to tell. A chunked answer ends without its last chunk, the server ending its side
// of TLS first; an answer with a length or ended by the close has fewer bytes, then the close.
TEST_F(RelayTest, CutAnswers) {
  const std::string part = pattern(3000);
  const std::string page = "<p>" + pattern(100000) + "</p>";
  std::string bad_gzip = testutil::GzipOf(page);
  bad_gzip[bad_gzip.size() - 3] ^= 0x55;  // the trailer: the page decodes, then fails
  Routes routes = cutRoutes(part);
  routes.push_back(
      {"/gzip",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n"
        "Content-Length: " +
        std::to_string(bad_gzip.size()) + "\r\n\r\n" + bad_gzip}});
  ASSERT_TRUE(Start(routes));
  const std::string auth = proxy_->AuthLine();
  struct Case {
    const char* what;
    std::string path, version;
    std::string head;  // Date masked
    std::string body;  // the data the client gets before the close
    bool chunked;      // body is in chunks, all but the last
    bool prefix = false;  // the client gets at least 64 KiB of body, not all of it
  };
  const Case cases[] = {
      {"destination closes mid-body", "/chunked", "HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       part, true},
      {"cut while still held: chunked and closing, no computed length", "/small", "HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "0123456789", true},
      {"broken gzip: what decoded before the failure, then the close", "/gzip", "HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: X\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       page, true, true},
      {"with Content-Length: fewer bytes, then the close", "/length", "HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\nContent-Type: text/plain\r\nDate: "
       "X\r\n\r\n",
       part, false},
      {"HTTP/1.0: the body ends at the close as always", "/small", "HTTP/1.0",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\n\r\n", "0123456789",
       false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET " + Target(cs.path) + " " + cs.version + "\r\nHost: x\r\n" + auth +
                        "\r\n"));
    const std::string answer = c->ReadAll();
    EXPECT_EQ(MaskDate(head(answer)), cs.head);
    const std::string body = BodyOf(answer);
    const std::string got = cs.chunked ? cutChunked(body) : body;
    if (cs.prefix) {
      EXPECT_TRUE(got.size() >= 65536 && got.size() < cs.body.size() && cs.body.starts_with(got))
          << got.size() << " body bytes: " << got.substr(0, 100);
    } else {
      EXPECT_TRUE(got == cs.body) << body.size() << " body bytes: " << body.substr(0, 100);
    }
    EXPECT_TRUE(c->GotCloseNotify());
  }

  SCOPED_TRACE("curl reports the cut chunked answer as a failed transfer");
  RunResult r = RunCommand(
      Curl({"--proxy-user", "op:" + proxy_->Opts().Pass, "-o", "/dev/null", Target("/chunked")}));
  EXPECT_EQ(r.Exit, 18) << r.Stderr;  // "transfer closed with outstanding read data remaining"
}

// Over HTTP/2 a cut answer is reset with INTERNAL_ERROR after the bytes that arrived, with or
// without a relayed length; the connection's other streams, one opened before and one after,
// complete.
TEST_F(RelayTest, CutAnswersOverHTTP2) {
  const std::string part = pattern(3000);
  Routes routes = cutRoutes(part);
  routes.insert(
      routes.end(),
      {
          {"/stall",  // then nothing, until the exchange's time limit
           {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\n" +
            part}},
          {"/later",
           {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nlater",
            false, 1000ms}},
          {"/page", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\npage"}},
      });
  ASSERT_TRUE(Start(routes, {"-timeout", "2s"}));
  std::string err;
  auto c = H2Client::Dial(proxy_->Port(), &err);
  ASSERT_TRUE(c) << err;
  ASSERT_TRUE(c->Start());
  auto request = [&](std::string_view path) {
    return H2Fields{{":method", "GET"},
                    {":scheme", "http"},
                    {":authority", "127.0.0.1:" + std::to_string(origin_->Port())},
                    {":path", Target(path)},
                    {"proxy-authorization",
                     "Basic " + Base64(proxy_->Opts().User + ":" + proxy_->Opts().Pass)}};
  };
  // The slow whole answer first: it is still being served when the others are cut.
  const int32_t later = c->Submit(request("/later"));
  struct Case {
    const char* what;
    std::string path, length, body;
    int32_t id = 0;
  };
  Case cases[] = {
      {"chunked, the destination closes", "/chunked", "", part},
      {"cut while still held: no computed length", "/small", "", "0123456789"},
      {"relayed length, the destination closes", "/length", "10000", part},
      {"relayed length, the time limit passes", "/stall", "1000000", part},
  };
  for (Case& cs : cases) cs.id = c->Submit(request(cs.path));
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    const H2Stream& s = c->Await(cs.id);
    EXPECT_EQ(s.Status, 200);
    EXPECT_EQ(s.Header("content-length"), cs.length);
    EXPECT_TRUE(s.Body == cs.body) << s.Body.size() << " body bytes";
    EXPECT_TRUE(s.Reset) << "the stream ended as if whole";
    EXPECT_EQ(s.ResetCode, uint32_t{NGHTTP2_INTERNAL_ERROR});
  }
  const H2Stream& slow = c->Await(later);
  EXPECT_EQ(slow.Status, 200);
  EXPECT_EQ(slow.Body, "later");
  EXPECT_FALSE(slow.Reset);
  const H2Stream& after = c->Await(c->Submit(request("/page")));
  EXPECT_EQ(after.Status, 200);
  EXPECT_EQ(after.Body, "page");
  EXPECT_FALSE(after.Reset);
  EXPECT_FALSE(c->GoAway);
}

TEST_F(RelayTest, ExpectContinue) {
  ASSERT_TRUE(Start(
      {{"/up", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"}}}));
  const std::string head = "POST " + Target("/up") +
                           " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n";
  {
    SCOPED_TRACE("valid credentials: 100 Continue once the upload starts");
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(head + proxy_->AuthLine() + "\r\n"));
    EXPECT_EQ(c->ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c->Send("hello"));
    EXPECT_EQ(
        MaskDate(c->ReadResponse()),
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nDate: X\r\n\r\nok");
    std::vector<Received> got = origin_->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Body, "hello");
  }
  {
    SCOPED_TRACE("wrong credentials: 407 without interim answer, then close");
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(head + "Proxy-Authorization: Basic b3A6eA==\r\n\r\n"));
    EXPECT_EQ(MaskDate(c->ReadResponse()),
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Proxy-Authenticate: Basic realm=\"kelp-proxy\"\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Date: X\r\n"
              "Content-Length: 30\r\n"
              "Connection: close\r\n"
              "\r\n"
              "proxy authentication required\n");
    EXPECT_TRUE(c->ClosedByPeer());
    EXPECT_EQ(origin_->Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace kelp::e2e
