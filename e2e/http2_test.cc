// HTTP/2 clients against the built binary: the hand-over of ":path", the relay to a loopback
// destination, the server's own answers, GOAWAY on SIGTERM and the preface log line.

#include <gtest/gtest.h>

#include <future>

#include "e2e/h2client.h"
#include "e2e/harness.h"

namespace kelp::e2e {
namespace {

// Holds one destination and one proxy per test. A test calls Start first, because Session, Request
// and OriginAuthority use proxy_ or origin_ without checking them.
class HTTP2Test : public testing::Test {
 protected:
  // Starts a destination that answers every request with reply, and the proxy permitting
  // its port.
  bool Start(Origin::Reply reply) {
    origin_ = std::make_unique<Origin>([reply](const Received&) { return reply; });
    Proxy::Options opts;
    // The origin is created first because its kernel-chosen port has to be on the proxy's command
    // line.
    opts.Args = {"-upstream-port", std::to_string(origin_->Port())};
    std::string err;
    proxy_ = Proxy::Start(opts, &err);
    EXPECT_TRUE(proxy_) << err;
    return proxy_ != nullptr;
  }

  void TearDown() override {
    // Each test that leaves the proxy running thus also checks a clean exit on SIGTERM. A failed
    // Start leaves proxy_ null and is skipped.
    if (proxy_ && !stopped_) {
      EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
    }
  }

  std::unique_ptr<H2Client> Session() {
    std::string err;
    auto c = H2Client::Dial(proxy_->Port(), &err);
    // ASSERT macros work only in functions returning void, so this records the failure and the
    // test checks the returned pointer itself.
    EXPECT_TRUE(c) << err;
    if (c) {
      EXPECT_EQ(c->ALPN(), "h2");
      EXPECT_TRUE(c->Start());
    }
    return c;
  }

  H2Fields Request(std::string scheme, std::string authority, std::string path,
                   bool credentials = true) const {
    // HTTP/2 wants the pseudo-header fields before regular ones, so credentials are appended last.
    // RelaysRequestBody relies on ":method" being at index 0.
    H2Fields f = {{":method", "GET"},
                  {":scheme", std::move(scheme)},
                  {":authority", std::move(authority)},
                  {":path", std::move(path)}};
    if (credentials) {
      f.emplace_back("proxy-authorization",
                     "Basic " + Base64(proxy_->Opts().User + ":" + proxy_->Opts().Pass));
    }
    return f;
  }

  std::string OriginAuthority() const { return "127.0.0.1:" + std::to_string(origin_->Port()); }

  std::unique_ptr<Origin> origin_;
  // Declared after origin_, so it is destroyed first and the destination outlives the proxy that
  // connects to it.
  std::unique_ptr<Proxy> proxy_;
  bool stopped_ = false;
};

// The body has 14 bytes including its newline, matching Content-Length; the two must change
// together.
const std::string kPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 14\r\nX-Origin: yes\r\n\r\n"
    "<p>a page</p>\n";

TEST_F(HTTP2Test, HandsOverByPath) {
  ASSERT_TRUE(Start({kPage}));
  auto c = Session();
  ASSERT_TRUE(c);
  struct Case {
    std::string what;
    H2Fields fields;
    int status;
    std::string body;
    std::string origin_line;  // request line the destination got; empty: none
  };
  const std::string dest = OriginAuthority();
  // All cases run in order as streams of one connection, so a refusal must leave that connection
  // usable for the next case.
  const Case cases[] = {
      {"origin form with https is no proxy request", Request("https", dest, "/status"), 400,
       "absolute http:// URL required\n", ""},
      {"absolute path is relayed", Request("https", "proxy", origin_->URL() + "/a?x=1"), 200,
       "<p>a page</p>\n", "GET /a?x=1 HTTP/1.1"},
      {"browser style: http scheme, origin form", Request("http", dest, "/page?q=2"), 200,
       "<p>a page</p>\n", "GET /page?q=2 HTTP/1.1"},
      {"a path with spaces cannot add to the destination's request line",
       Request("https", "proxy", origin_->URL() + "/a b HTTP/1.0\"<x>"), 200, "<p>a page</p>\n",
       "GET /a%20b%20HTTP/1.0%22%3Cx%3E HTTP/1.1"},
      {"credentials come first", Request("http", dest, "/page", false), 407,
       "proxy authentication required\n", ""},
      {"browser style to a refused port", Request("http", "127.0.0.1:1", "/"), 403,
       "destination not allowed\n", ""},
      {"connection field",
       [&] {
         auto f = Request("http", dest, "/page");
         f.emplace_back("connection", "keep-alive");
         return f;
       }(),
       400, "request header \"Connection\" is not valid in HTTP/2\n", ""},
  };
  // Requests the destination has received so far. Refused cases must leave it unchanged; the three
  // relayed ones bring it to 3.
  size_t seen = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const H2Stream& s = c->Await(c->Submit(tc.fields));
    ASSERT_TRUE(s.Closed);
    EXPECT_FALSE(s.Reset);
    EXPECT_EQ(s.Status, tc.status);
    EXPECT_EQ(s.Body, tc.body);
    EXPECT_EQ(s.Header("content-length"), std::to_string(tc.body.size()));
    if (tc.status == 200) {
      EXPECT_EQ(s.Header("content-type"), "text/html");
      EXPECT_EQ(s.Header("x-origin"), "yes");
    } else {
      EXPECT_EQ(s.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(s.Header("x-content-type-options"), "nosniff");
    }
    if (tc.status == 407) {
      EXPECT_EQ(s.Header("proxy-authenticate"), "Basic realm=\"kelp-proxy\"");
    }
    auto got = origin_->Requests();
    if (tc.origin_line.empty()) {
      EXPECT_EQ(got.size(), seen);
    } else {
      ASSERT_EQ(got.size(), seen + 1);
      // Comparing two bytes more includes the CRLF, so nothing may follow the expected line: for
      // "GET /a?x=1 HTTP/1.1" that is 19 + 2 bytes.
      EXPECT_EQ(got.back().Head.substr(0, tc.origin_line.size() + 2), tc.origin_line + "\r\n");
      // Host must name the destination even where ":authority" was "proxy", so it has to come from
      // the URL in ":path".
      EXPECT_NE(got.back().Head.find("\r\nHost: " + dest + "\r\n"), std::string::npos);
      EXPECT_EQ(got.back().Head.find("Proxy-Authorization"), std::string::npos);
      seen = got.size();
    }
  }
}

TEST_F(HTTP2Test, RelaysRequestBody) {
  ASSERT_TRUE(Start({"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"}));
  auto c = Session();
  ASSERT_TRUE(c);
  H2Fields f = Request("http", OriginAuthority(), "/upload");
  f[0].second = "POST";
  // Larger than HTTP/2's default flow-control window of 65,535 bytes, so the upload does not fit
  // into one such window.
  const std::string body(200000, 'u');
  const H2Stream& s = c->Await(c->Submit(f, body), std::chrono::seconds(30));
  EXPECT_EQ(s.Status, 201);
  EXPECT_EQ(s.Body, "ok");
  auto got = origin_->Requests();
  // The origin records a request before replying, so no wait is needed once the 201 is here.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body, body);
  // No declared length: the body goes upstream chunked as it arrives.
  EXPECT_NE(got[0].Head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
}

TEST_F(HTTP2Test, ShutdownFinishesOpenStream) {
  Origin::Reply slow{kPage};
  // Keeps the stream open long enough for SIGTERM to arrive while the answer is still outstanding.
  slow.Delay = std::chrono::milliseconds(1500);
  ASSERT_TRUE(Start(slow));
  auto c = Session();
  ASSERT_TRUE(c);
  int32_t id = c->Submit(Request("http", OriginAuthority(), "/slow"));
  // The origin lists the request before its delay begins, so from here it is known to be in flight
  // and unanswered.
  ASSERT_TRUE(c->RunUntil([&] { return origin_->Requests().size() == 1; }));
  // Set before stopping, so TearDown does not stop the proxy again even if an assertion below ends
  // the test early.
  stopped_ = true;
  // Stop blocks until the child exits, while this thread must keep handling frames for the open
  // stream to finish. The future's destructor waits for the call, so an early return does not
  // leave it running.
  auto stop = std::async(std::launch::async, [&] { return proxy_->Stop(); });
  ASSERT_TRUE(c->RunUntil([&] { return c->GoAway; }));
  EXPECT_EQ(c->GoAwayCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  const H2Stream& s = c->Await(id);
  EXPECT_EQ(s.Status, 200);
  EXPECT_EQ(s.Body, "<p>a page</p>\n");
  EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(stop.get(), 0);
}

TEST_F(HTTP2Test, LogsBogusPreface) {
  ASSERT_TRUE(Start({kPage}));
  std::string err;
  auto c = H2Client::Dial(proxy_->Port(), &err);
  ASSERT_TRUE(c) << err;
  c->ReadRaw(52, std::chrono::seconds(5));  // the server's SETTINGS and WINDOW_UPDATE
  ASSERT_TRUE(c->SendRaw("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(10)));
  // The quoted greeting is the first 24 bytes of what was sent, the length of the HTTP/2 client
  // preface, which is why it breaks off after "HT".
  const std::string line = "http2: server: error reading preface from client " + c->LocalAddr() +
                           ": bogus greeting \"GET http://127.0.0.1/ HT\"\n";
  bool logged = false;
  // The child's error output arrives independently of the connection's close, so the line is
  // polled for, with up to 100 pauses of 50 ms.
  for (int i = 0; i < 100 && !logged; ++i) {
    logged = proxy_->Stderr().find(line) != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged) << proxy_->Stderr();
}

}  // namespace
}  // namespace kelp::e2e
