// What a handler relays reaches a client the same way over HTTP/1.1 and HTTP/2, as browsers
// use both: each case runs over both protocols, through the shared connection fixture.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/conn_server.h"
#include "e2e/h2client.h"
#include "e2e/tls_probe.h"
#include "platform/http/response.h"
#include "platform/http1/conn.h"
#include "platform/http2/conn.h"

namespace kelp::server {
namespace {

using namespace std::chrono_literals;

enum class Proto { kHTTP1, kHTTP2 };

struct Answer {
  int Status = 0;
  std::string Header;  // the value of "X-Relayed"
  std::string Body;
};

// One request over a new HTTP/1.1 connection ("Connection: close"), its answer read to the
// close; a chunked body is decoded.
Answer viaHTTP1(int port, const std::string& method, const std::string& body) {
  Answer a;
  auto probe = e2e::TLSProbe::Connect("127.0.0.1", port, 5s);
  if (probe == nullptr || !probe->Handshake({}).empty()) return a;
  probe->SetReadTimeout(5s);
  std::string req = method + " http://127.0.0.1/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  probe->Send(req + "\r\n" + body);
  const std::string raw = probe->ReadAll();
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.Status = std::stoi(raw.substr(9, 3));
  const std::string head = raw.substr(0, end + 2);
  if (auto at = head.find("\r\nX-Relayed: "); at != std::string::npos) {
    at += 13;
    a.Header = head.substr(at, head.find("\r\n", at) - at);
  }
  std::string rest = raw.substr(end + 4);
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) {
    a.Body = rest;
    return a;
  }
  for (std::size_t at = 0;;) {
    const std::size_t line_end = rest.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t n = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
    if (n == 0) break;
    a.Body += rest.substr(line_end + 2, n);
    at = line_end + 2 + n + 2;
  }
  return a;
}

Answer viaHTTP2(int port, const std::string& method, const std::string& body) {
  Answer a;
  std::string err;
  auto c = e2e::H2Client::Dial(port, &err, {});
  if (c == nullptr || !c->Start()) return a;
  const e2e::H2Fields fields = {{":method", method},
                                {":scheme", "http"},
                                {":authority", "127.0.0.1"},
                                {":path", "http://127.0.0.1/x"}};
  const e2e::H2Stream& s =
      c->Await(body.empty() ? c->Submit(fields) : c->Submit(fields, body, true));
  a.Status = s.Status;
  a.Header = s.Header("x-relayed");
  a.Body = s.Body;
  return a;
}

class RelayTest : public testing::TestWithParam<Proto> {};

TEST_P(RelayTest, AnswersReachTheClientAlike) {
  ASSERT_NE(e2e::ConnTestContext(), nullptr);
  const std::string large(100 * 1024, 'z');
  struct Case {
    const char* what;
    std::string method, request_body;
    e2e::FnHandler::Fn handler;
    Answer want;
  };
  const Case cases[] = {
      {"a small answer with a field of the destination's",
       "GET",
       "",
       [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.header().Set("X-Relayed", "yes");
         co_await w.Write(asio::buffer(std::string("hello")));
       },
       {200, "yes", "hello"}},
      {"a status without a body",
       "GET",
       "",
       [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(204);
         co_return;
       },
       {204, "", ""}},
      {"a request body read to its end and sent back",
       "POST",
       "request body",
       [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
         std::string got;
         char buf[5];
         for (;;) {
           auto [ec, n] = co_await r.Body->Read(asio::buffer(buf));
           got.append(buf, n);
           if (ec) break;
         }
         co_await w.Write(asio::buffer(got));
       },
       {200, "", "request body"}},
      {"a large answer in pieces",
       "GET",
       "",
       [&large](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         for (std::size_t at = 0; at < large.size(); at += 32 * 1024) {
           co_await w.Write(asio::buffer(large.data() + at,
                                         std::min<std::size_t>(32 * 1024, large.size() - at)));
         }
       },
       {200, "", large}},
      {"the relay's own error answer",
       "GET",
       "",
       [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         co_await http::WriteTextError(w, "destination unreachable", 502);
       },
       {502, "", "destination unreachable\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::FnHandler h(c.handler);
    Answer got;
    if (GetParam() == Proto::kHTTP1) {
      e2e::ConnServer<http1::Limits> srv(&http1::ServeConn, h, {});
      got = viaHTTP1(srv.Port(), c.method, c.request_body);
    } else {
      e2e::ConnServer<http2::Limits> srv(&http2::ServeConn, h, {});
      got = viaHTTP2(srv.Port(), c.method, c.request_body);
    }
    EXPECT_EQ(got.Status, c.want.Status);
    EXPECT_EQ(got.Header, c.want.Header);
    EXPECT_EQ(got.Body.size(), c.want.Body.size());
    EXPECT_TRUE(got.Body == c.want.Body);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, RelayTest, testing::Values(Proto::kHTTP1, Proto::kHTTP2),
                         [](const testing::TestParamInfo<Proto>& p) {
                           return p.param == Proto::kHTTP1 ? "HTTP1" : "HTTP2";
                         });

}  // namespace
}  // namespace kelp::server
