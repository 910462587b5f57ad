#include "proxysrv/server.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/httpclient/client.h"
#include "platform/util/async.h"
#include "platform/util/frames_testing.h"
#include "platform/util/ip.h"
#include "platform/util/url.h"
#include "proxysrv/config.h"

namespace kelp::proxysrv {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Records what the relay hands to the server: status, fields as fixed by WriteHeader, body.
// With fail_writes set every write fails, as when the client has gone.
class FakeWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (Status != 0) return;
    Status = status;
    Sent = header_;
  }
  asio::awaitable<std::error_code> Write(asio::const_buffer data) override {
    WriteHeader(200);
    ++Writes;
    LargestWrite = std::max(LargestWrite, data.size());
    if (FailWrites) co_return asio::error::broken_pipe;
    Body.append(static_cast<const char*>(data.data()), data.size());
    co_return std::error_code{};
  }
  void Abort() override { Aborted = true; }

  bool FailWrites = false;
  bool Aborted = false;
  int Status = 0;
  http::Header Sent;
  std::string Body;
  int Writes = 0;
  size_t LargestWrite = 0;

 private:
  http::Header header_;
};

// A request body held in memory, handed out in small pieces.
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
    if (closed_) co_return std::pair<std::error_code, std::size_t>{asio::error::bad_descriptor, 0};
    if (pos_ == data_.size())
      co_return std::pair<std::error_code, std::size_t>{asio::error::eof, 0};
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{3}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return std::pair<std::error_code, std::size_t>{std::error_code{}, n};
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A destination on a loopback address, served on the test's io_context. For every request
// (header plus Content-Length body) it records the bytes and sends reply(request); an empty
// reply means it never answers.
class TestOrigin {
 public:
  using Reply = std::function<std::string(const std::string&)>;
  TestOrigin(asio::io_context& io, Reply reply, const char* addr = "127.0.0.1")
      : acceptor_(io), reply_(std::move(reply)) {
    tcp::endpoint ep(asio::ip::make_address(addr), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io, acceptLoop(), rethrow);
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> Requests;
  int Connections = 0;
  bool CloseAfterReply = false;  // the connection closes after each answer

 private:
  static void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  }
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(use_result);
      if (ec) co_return;
      ++Connections;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), rethrow);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    std::string buf;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", use_result);
      if (ec) co_return;
      size_t want = n + contentLength(buf.substr(0, n));
      if (buf.size() < want) {
        auto [ec2, m] = co_await asio::async_read(
            s, asio::dynamic_buffer(buf), asio::transfer_exactly(want - buf.size()), use_result);
        if (ec2) co_return;
      }
      Requests.push_back(buf.substr(0, want));
      std::string out = reply_(Requests.back());
      buf.erase(0, want);
      if (out.empty()) {
        // Never answers; waits for the client to give up.
        co_await asio::async_read(s, asio::dynamic_buffer(buf), use_result);
        co_return;
      }
      auto [ec3, m] = co_await asio::async_write(s, asio::buffer(out), use_result);
      if (ec3 || CloseAfterReply) co_return;
    }
  }
  static size_t contentLength(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t p = head.find("\r\ncontent-length:");
    return p == std::string::npos ? 0 : std::stoul(head.substr(p + 17));
  }

  tcp::acceptor acceptor_;
  Reply reply_;
};

std::string okReply(const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; }

std::string basicAuth(std::string_view userpass) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < userpass.size(); i += 3) {
    uint32_t v = uint8_t(userpass[i]) << 16;
    if (i + 1 < userpass.size()) v |= uint8_t(userpass[i + 1]) << 8;
    if (i + 2 < userpass.size()) v |= uint8_t(userpass[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < userpass.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < userpass.size() ? kAlphabet[v & 63] : '=';
  }
  return "Basic " + out;
}

std::shared_ptr<Handler> makeHandler(std::string_view cidr, std::string port,
                                     Clock::duration timeout = 10s) {
  auto h = std::make_shared<Handler>();
  auto net = util::ParseCIDR(cidr);
  EXPECT_TRUE(net.Ok()) << cidr;
  h->Allow.CIDR = std::make_shared<util::Network>(net.Value());
  h->Allow.Port = std::move(port);
  h->User = "op";
  h->Pass = "pw";
  h->Realm = "kelp-proxy";
  httpclient::ClientSettings settings;
  settings.Timeout = timeout;
  h->Upstream = std::make_shared<httpclient::Client>(settings);
  return h;
}

struct Call {
  using FieldList = std::vector<std::pair<std::string, std::string>>;
  Call(std::string method, std::string target, FieldList fields = {}, std::string body = {})
      : Method(std::move(method)),
        Target(std::move(target)),
        Fields(std::move(fields)),
        Body(std::move(body)) {}
  std::string Method;
  std::string Target;
  FieldList Fields;
  std::string Body;
};

// Runs one ServeHTTP to its end on io and returns what the writer saw. cancel, when given, is
// the request's signal and is emitted after cancel_after.
void serve(asio::io_context& io, Handler& h, const Call& c, FakeWriter& w,
           std::optional<Clock::duration> cancel_after = std::nullopt,
           http::RequestRecord* record = nullptr) {
  http::Request r;
  r.Record = record;
  r.RemoteAddr = "127.0.0.1:5000";
  r.Method = c.Method;
  auto target = util::ParseRequestTarget(c.Method, c.Target);
  ASSERT_TRUE(target.Ok()) << c.Target << ": " << target.Err().Message();
  r.Target = target.Value();
  for (const auto& [k, v] : c.Fields) r.Headers.Add(k, v);
  if (!c.Body.empty()) {
    r.ContentLength = static_cast<int64_t>(c.Body.size());
    r.Body = std::make_shared<StringBody>(c.Body);
  }
  asio::cancellation_signal sig;
  r.Cancel = sig.slot();
  asio::steady_timer timer(io);
  if (cancel_after) {
    timer.expires_after(*cancel_after);
    timer.async_wait([&](std::error_code ec) {
      if (!ec) sig.emit(asio::cancellation_type::terminal);
    });
  }
  bool done = false;
  asio::co_spawn(io, h.ServeHTTP(w, r), [&](std::exception_ptr e) {
    done = true;
    timer.cancel();
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run_for(60s);
  EXPECT_TRUE(done) << "ServeHTTP did not return";
}

std::string bodyAfterHead(const std::string& msg) {
  size_t p = msg.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : msg.substr(p + 4);
}

// A loopback port with nothing listening on it.
std::string closedPort(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return std::to_string(a.local_endpoint().port());
}

std::string fields(const http::Header& h) {
  std::string out;
  for (const auto& [k, vs] : h) {
    for (std::string_view v : vs) out.append(k).append(": ").append(v).append("\n");
  }
  return out;
}

TEST(CopyHeaderTest, AppendsEveryValueUnderCanonicalName) {
  http::Header dst;
  dst.Add("Accept", "text/html");
  http::Header src;
  src.Add("accept", "a/1");
  src.Add("Accept", "a/2");
  src.Add("X-Empty", "");
  src.SetAsGiven("x-raw-name", http::FieldValues{"r1", "r2"});  // a name kept as given
  copyHeader(dst, src);
  EXPECT_EQ(fields(dst),
            "Accept: text/html\nAccept: a/1\nAccept: a/2\nX-Empty: \nX-Raw-Name: r1\n"
            "X-Raw-Name: r2\n");
}

// Moving must give what copying gives, whether or not the whole map can be taken over.
TEST(CopyHeaderTest, MoveGivesTheCopysResult) {
  struct Case {
    const char* name;
    bool dst_has_field;
    bool raw_name;
  };
  for (const Case& c : {Case{"into empty", false, false}, Case{"into filled", true, false},
                        Case{"raw name", false, true}, Case{"filled, raw name", true, true}}) {
    SCOPED_TRACE(c.name);
    http::Header src;
    src.Add("accept", "a/1");
    src.Add("Accept", "a/2");
    src.Add("Via", "1.1 x");
    if (c.raw_name) src.SetAsGiven("x-raw-name", http::FieldValues{"r1", "r2"});
    http::Header copied, moved;
    if (c.dst_has_field) {
      copied.Add("Accept", "text/html");
      moved.Add("Accept", "text/html");
    }
    copyHeader(copied, src);
    moveHeader(moved, std::move(src));
    EXPECT_EQ(fields(moved), fields(copied));
    EXPECT_TRUE(src.Empty());  // NOLINT(bugprone-use-after-move): emptied by contract
  }
}

TEST(ServeHTTPTest, ChecksInOrder) {
  asio::io_context io;
  TestOrigin origin(io, okReply);
  const std::string p = origin.Port();
  auto h = makeHandler("127.0.0.0/8", p);
  const std::pair<std::string, std::string> good{"Proxy-Authorization", basicAuth("op:pw")};

  struct Case {
    const char* what;
    Call call;
    int status;
    std::string body;
  };
  const std::string k407 = "proxy authentication required\n";
  const std::string k400 = "absolute http:// URL required\n";
  const std::string k403 = "destination not allowed\n";
  const Case cases[] = {
      {"no credentials", {"GET", "http://127.0.0.1:" + p + "/"}, 407, k407},
      {"wrong password",
       {"GET", "http://127.0.0.1:" + p + "/", {{"Proxy-Authorization", basicAuth("op:px")}}},
       407,
       k407},
      {"credentials as Authorization",
       {"GET", "http://127.0.0.1:" + p + "/", {{"Authorization", basicAuth("op:pw")}}},
       407,
       k407},
      {"origin form, no credentials", {"GET", "/status"}, 407, k407},
      {"CONNECT, no credentials", {"CONNECT", "127.0.0.1:443"}, 407, k407},
      {"refused destination, no credentials", {"GET", "http://10.0.0.1/"}, 407, k407},
      {"origin form", {"GET", "/status", {good}}, 400, k400},
      {"CONNECT", {"CONNECT", "127.0.0.1:" + p, {good}}, 400, k400},
      {"https", {"GET", "https://127.0.0.1:" + p + "/", {good}}, 400, k400},
      {"upper-case scheme is lowered by the parser",
       {"GET", "HTTP://127.0.0.1:" + p + "/", {good}},
       200,
       "ok"},
      {"allowed host and port", {"GET", "http://127.0.0.1:" + p + "/x?y=1", {good}}, 200, "ok"},
      {"no port means 80", {"GET", "http://127.0.0.1/", {good}}, 403, k403},
      {"empty port", {"GET", "http://127.0.0.1:/", {good}}, 403, k403},
      {"port with a leading zero", {"GET", "http://127.0.0.1:0" + p + "/", {good}}, 403, k403},
      {"host name, never looked up", {"GET", "http://localhost:" + p + "/", {good}}, 403, k403},
      {"outside the network", {"GET", "http://10.0.0.1:" + p + "/", {good}}, 403, k403},
      {"IPv6 outside an IPv4 network", {"GET", "http://[::1]:" + p + "/", {good}}, 403, k403},
  };
  size_t relayed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWriter w;
    serve(io, *h, c.call, w);
    EXPECT_EQ(w.Status, c.status);
    EXPECT_EQ(w.Body, c.body);
    if (c.status == 200) {
      ++relayed;
      continue;
    }
    EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Sent.Get("Proxy-Authenticate"),
              c.status == 407 ? "Basic realm=\"kelp-proxy\"" : "");
    EXPECT_EQ(origin.Requests.size(), relayed) << "a refused request reached the destination";
  }
}

TEST(ServeHTTPTest, BracketsWithoutPortAreNoIPLiteral) {
  asio::io_context io;
  TestOrigin origin(io, okReply, "::1");
  const std::pair<std::string, std::string> good{"Proxy-Authorization", basicAuth("op:pw")};
  struct Case {
    std::string cidr, port, target;
    int status;
  };
  const Case cases[] = {
      {"::1/128", origin.Port(), "http://[::1]:" + origin.Port() + "/", 200},
      {"fd00::/8", "80", "http://[fd00::1]/", 403},            // host text keeps its brackets
      {"fd00::/8", "80", "http://[fd00::1]:8080/", 403},       // port differs
      {"fd00::/8", "80", "http://[fd00::1%25eth0]:80/", 403},  // zone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr + " " + c.port + " " + c.target);
    auto h = makeHandler(c.cidr, c.port);
    FakeWriter w;
    serve(io, *h, {"GET", c.target, {good}}, w);
    EXPECT_EQ(w.Status, c.status);
  }
  EXPECT_EQ(origin.Requests.size(), 1u);
}

TEST(ServeHTTPTest, ErrorAnswerReplacesEarlierFields) {
  asio::io_context io;
  auto h = makeHandler("127.0.0.0/8", "80");
  FakeWriter w;
  w.header().Set("Content-Length", "999");
  w.header().Set("Content-Type", "text/html");
  w.header().Add("X-Content-Type-Options", "a");
  w.header().Add("X-Content-Type-Options", "b");
  serve(io, *h, {"GET", "http://127.0.0.1/"}, w);
  EXPECT_EQ(w.Status, 407);
  EXPECT_EQ(fields(w.Sent),
            "Content-Type: text/plain; charset=utf-8\n"
            "Proxy-Authenticate: Basic realm=\"kelp-proxy\"\n"
            "X-Content-Type-Options: nosniff\n");
}

TEST(ServeHTTPTest, ForwardsFieldsLessProxyAuthorization) {
  asio::io_context io;
  TestOrigin origin(io, [](const std::string&) {
    return std::string(
        "HTTP/1.1 201 Fine\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Origin: yes\r\n"
        "Content-Length: 5\r\n\r\nhello");
  });
  auto h = makeHandler("127.0.0.0/8", origin.Port());
  FakeWriter w;
  serve(io, *h,
        {"POST",
         "http://127.0.0.1:" + origin.Port() + "/up",
         {{"Proxy-Authorization", basicAuth("op:pw")},
          {"Proxy-Authorization", "Basic second"},
          {"Proxy-Connection", "keep-alive"},
          {"Connection", "keep-alive"},
          {"Authorization", "Bearer t"},
          {"Accept", "text/html"},
          {"Accept", "text/plain"}},
         "body!"},
        w);
  ASSERT_EQ(origin.Requests.size(), 1u);
  const std::string& got = origin.Requests[0];
  SCOPED_TRACE(got);
  EXPECT_EQ(got.rfind("POST /up HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(got.find("Proxy-Authorization"), std::string::npos);
  for (const char* line :
       {"\r\nProxy-Connection: keep-alive\r\n", "\r\nConnection: keep-alive\r\n",
        "\r\nAuthorization: Bearer t\r\n", "\r\nAccept: text/html\r\nAccept: text/plain\r\n",
        "\r\nContent-Length: 5\r\n"}) {
    EXPECT_NE(got.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(bodyAfterHead(got), "body!");

  EXPECT_EQ(w.Status, 201);
  EXPECT_EQ(w.Body, "hello");
  const http::FieldValues cookies = {"a=1", "b=2"};
  ASSERT_TRUE(w.Sent.Has("Set-Cookie"));
  EXPECT_EQ(*w.Sent.Values("Set-Cookie"), cookies);
  EXPECT_EQ(w.Sent.Get("X-Origin"), "yes");
}

// The frames a relayed request passes through (the relay, the exchange, its steps, the answer
// body's reads) stay small enough for asio to recycle them: one grown past its limit costs an
// allocation per request.
TEST(ServeHTTPTest, FramesOfARelayAreRecycled) {
  asio::io_context io;
  TestOrigin origin(io, [](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  auto h = makeHandler("127.0.0.0/8", origin.Port());
  auto relay = [&] {
    FakeWriter w;
    serve(io, *h,
          {"GET",
           "http://127.0.0.1:" + origin.Port() + "/x",
           {{"Proxy-Authorization", basicAuth("op:pw")}},
           ""},
          w);
    return w.Status == 200 && w.Body == "hello";
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relay());  // the caches fill
  const long before = framecheck::unrecyclable_blocks.load();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(relay());
  EXPECT_EQ(framecheck::unrecyclable_blocks.load() - before, 0);
}

TEST(ServeHTTPTest, FailedExchangeIsBadGateway) {
  asio::io_context io;
  TestOrigin silent(io, [](const std::string&) { return std::string(); });
  TestOrigin odd(io, [](const std::string&) {
    return std::string("HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string closed = closedPort(io);
  const std::string s = silent.Port();
  const std::pair<std::string, std::string> good{"Proxy-Authorization", basicAuth("op:pw")};
  struct Case {
    const char* what;
    std::string method, target, port;
    Clock::duration timeout;
    std::string prefix, suffix;
  };
  const Case cases[] = {
      {"refused connection", "GET", "http://127.0.0.1:" + closed + "/x", closed, 10s,
       "upstream: Get \"http://127.0.0.1:" + closed + "/x\": ", "\n"},
      {"password masked", "GET", "http://u:secret@127.0.0.1:" + closed + "/x", closed, 10s,
       "upstream: Get \"http://u:***@127.0.0.1:" + closed + "/x\": ", "\n"},
      {"method word", "PROPFIND", "http://127.0.0.1:" + closed + "/", closed, 10s,
       "upstream: Propfind \"http://127.0.0.1:" + closed + "/\": ", "\n"},
      {"no answer within the limit", "GET", "http://127.0.0.1:" + s + "/", s, 300ms,
       "upstream: Get \"http://127.0.0.1:" + s + "/\": ",
       " (Client.Timeout exceeded while awaiting headers)\n"},
      {"status code below 100", "GET", "http://127.0.0.1:" + odd.Port() + "/", odd.Port(), 10s,
       "upstream: ", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = makeHandler("127.0.0.0/8", c.port, c.timeout);
    FakeWriter w;
    serve(io, *h, {c.method, c.target, {good}}, w);
    EXPECT_EQ(w.Status, 502);
    EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Body.rfind(c.prefix, 0), 0u) << w.Body;
    ASSERT_GE(w.Body.size(), c.suffix.size());
    EXPECT_EQ(w.Body.substr(w.Body.size() - c.suffix.size()), c.suffix) << w.Body;
    EXPECT_EQ(w.Body.find("secret"), std::string::npos);
    EXPECT_EQ(w.Body.find('\n'), w.Body.size() - 1) << "one line";
  }
}

TEST(ServeHTTPTest, CancelAbortsExchange) {
  asio::io_context io;
  TestOrigin silent(io, [](const std::string&) { return std::string(); });
  auto h = makeHandler("127.0.0.0/8", silent.Port(), 30s);
  FakeWriter w;
  serve(io, *h,
        {"GET",
         "http://127.0.0.1:" + silent.Port() + "/",
         {{"Proxy-Authorization", basicAuth("op:pw")}}},
        w, 200ms);
  EXPECT_EQ(silent.Requests.size(), 1u);
  EXPECT_EQ(w.Status, 502);
  EXPECT_EQ(w.Body.find("Client.Timeout"), std::string::npos) << "ended by the limit: " << w.Body;
}

// A handler whose people come from a users file of two bcrypt hashes, with the brake set.
std::shared_ptr<Handler> usersHandler(const std::string& port, const std::string& throttle) {
  char dir_template[] = "/tmp/serve-users-XXXXXX";
  EXPECT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/users";
  {
    std::string text;
    for (const char* up : {"ann:pa", "bea:pb"}) {
      char salt[CRYPT_GENSALT_OUTPUT_SIZE];
      crypt_gensalt_rn("$2y$", 6, nullptr, 0, salt, sizeof salt);
      auto data = std::make_unique<crypt_data>();
      text += std::string(up, 3) + ":" + crypt_rn(up + 4, salt, data.get(), sizeof *data) + "\n";
    }
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    chmod(path.c_str(), 0640);
  }
  Config cfg;
  cfg.Listen = "x";
  cfg.CertFile = "x";
  cfg.KeyFile = "x";
  cfg.AllowCIDR = "127.0.0.0/8";
  cfg.UpstreamPort = port;
  Result<std::shared_ptr<Handler>> h =
      NewHandler(cfg, Extensions{.UsersFile = path, .AuthThrottle = throttle});
  std::remove(path.c_str());
  std::remove(dir_template);
  EXPECT_TRUE(h.Ok()) << h.Err().Message();
  return h.Ok() ? h.Value() : nullptr;
}

// Logins through the users file in order, each one's answer, the record's user, and what the
// hashing threads did: the cache takes a second login, never a wrong password.
TEST(ServeHTTPTest, UsersFileLogins) {
  asio::io_context io;
  TestOrigin origin(io, okReply);
  const std::string p = origin.Port();
  auto h = usersHandler(p, "4/1h");
  ASSERT_TRUE(h);
  struct Case {
    const char* what;
    std::string userpass;
    int status;
    uint64_t hashes;  // run so far
  };
  const Case cases[] = {
      {"a person", "ann:pa", 200, 1},
      {"the same again, from the cache", "ann:pa", 200, 1},
      {"a cached name with a wrong password", "ann:px", 407, 2},
      {"the other person", "bea:pb", 200, 3},
      {"a name the file lacks: the decoy", "cid:pa", 407, 4},
      {"the pair is not taken without a pass", "op:", 407, 5},
      {"a NUL in the password: refused unhashed", std::string("ann:pa\0x", 9), 407, 5},
      {"four failures used up: even a right login waits", "ann:pa", 429, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWriter w;
    http::RequestRecord record;
    Call call{
        "GET", "http://127.0.0.1:" + p + "/", {{"Proxy-Authorization", basicAuth(c.userpass)}}};
    serve(io, *h, call, w, std::nullopt, &record);
    EXPECT_EQ(w.Status, c.status);
    EXPECT_EQ(h->Hashing->Hashed(), c.hashes);
    EXPECT_EQ(record.User, c.userpass.substr(0, c.userpass.find(':')));
    if (c.status == 429) {
      EXPECT_EQ(w.Body, "too many failed logins\n");
      EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.Sent.Get("Retry-After"), "3600");
      EXPECT_EQ(w.Sent.Get("Proxy-Authenticate"), "");
      EXPECT_EQ(record.Result, http::Outcome::kAuthThrottled);
    }
  }
  EXPECT_EQ(h->AuthThrottled(), 1u);
}

// With no room left before the hashing threads the answer is the proxy's own trouble: 503, and
// no failed login for the brake.
TEST(ServeHTTPTest, FullHashingQueueIsServiceUnavailable) {
  asio::io_context io;
  auto h = usersHandler("80", "1/1h");
  ASSERT_TRUE(h);
  h->Hashing = std::make_shared<HashPool>(1, /*queue_limit=*/0, nullptr);
  for (int i = 0; i < 2; ++i) {
    FakeWriter w;
    serve(io, *h, {"GET", "http://127.0.0.1/", {{"Proxy-Authorization", basicAuth("ann:pa")}}},
          w);
    EXPECT_EQ(w.Status, 503);
    EXPECT_EQ(w.Body, "too many logins at once\n");
    EXPECT_EQ(w.Sent.Get("Retry-After"), "1");
    EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(h->AuthThrottled(), 0u);
}

TEST(ServeHTTPTest, ClientLeavesWhileItsLoginIsHashed) {
  asio::io_context io;
  auto h = usersHandler("80", "");
  ASSERT_TRUE(h);
  FakeWriter w;
  serve(io, *h,
        {"GET", "http://127.0.0.1/", {{"Proxy-Authorization", basicAuth("ann:pa")}}}, w, 1ms);
  EXPECT_EQ(w.Status, 0) << "nothing is written for a client that left";
}

TEST(ServeHTTPTest, BodyCopy) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  asio::io_context io;
  TestOrigin origin(io, [&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\n\r\n" + big;
  });
  auto h = makeHandler("127.0.0.0/8", origin.Port());
  const Call call{"GET",
                  "http://127.0.0.1:" + origin.Port() + "/big",
                  {{"Proxy-Authorization", basicAuth("op:pw")}, {"Accept-Encoding", "identity"}}};

  FakeWriter whole;
  serve(io, *h, call, whole);
  EXPECT_EQ(whole.Status, 200);
  EXPECT_TRUE(whole.Body == big) << "got " << whole.Body.size() << " bytes";
  EXPECT_LE(whole.LargestWrite, 32u * 1024);
  // A body read to its end gives the connection back for the next exchange.
  FakeWriter again;
  serve(io, *h, call, again);
  EXPECT_TRUE(again.Body == big);
  EXPECT_EQ(origin.Connections, 1);

  // A client gone: the copy stops at the first failed write and the half-read connection is
  // not reused.
  FakeWriter gone;
  gone.FailWrites = true;
  serve(io, *h, call, gone);
  EXPECT_EQ(gone.Status, 200);
  EXPECT_EQ(gone.Writes, 1);
  FakeWriter after;
  serve(io, *h, call, after);
  EXPECT_TRUE(after.Body == big);
  EXPECT_FALSE(after.Aborted);
  EXPECT_EQ(origin.Connections, 2);
}

// With a record, the handler notes who asked for what and how it ended; the answer is the same.
TEST(ServeHTTPTest, RecordsTheDecision) {
  asio::io_context io;
  TestOrigin origin(io, okReply);
  TestOrigin v6(io, okReply, "::1");
  TestOrigin silent(io, [](const std::string&) { return std::string(); });
  TestOrigin cut(io, [](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  const std::string p = origin.Port();
  const std::string closed = closedPort(io);
  const std::pair<std::string, std::string> good{"Proxy-Authorization", basicAuth("op:pw")};
  using http::Outcome;
  struct Case {
    const char* what;
    Call call;
    std::string port;  // the permitted one
    int status;
    Outcome outcome;
    std::optional<std::string> user, dest;
    bool upstream = false;  // the destination's answer head came
    Clock::duration cancel_after = 0s;
    bool fail_writes = false;
  };
  const std::string url = "http://127.0.0.1:" + p + "/x?q=1";
  const Case cases[] = {
      {"no credentials", {"GET", url}, p, 407, Outcome::kAuthMissing, std::nullopt,
       "127.0.0.1:" + p},
      {"credentials as Authorization", {"GET", url, {{"Authorization", basicAuth("op:pw")}}}, p,
       407, Outcome::kAuthMissing, std::nullopt, "127.0.0.1:" + p},
      {"wrong password: the user, never the password",
       {"GET", url, {{"Proxy-Authorization", basicAuth("mallory:pw")}}}, p, 407,
       Outcome::kAuthBad, "mallory", "127.0.0.1:" + p},
      {"not base64", {"GET", url, {{"Proxy-Authorization", "Basic !!"}}}, p, 407,
       Outcome::kAuthBad, std::nullopt, "127.0.0.1:" + p},
      {"no colon", {"GET", url, {{"Proxy-Authorization", basicAuth("justapassword")}}}, p, 407,
       Outcome::kAuthBad, std::nullopt, "127.0.0.1:" + p},
      {"origin form", {"GET", "/status", {good}}, p, 400, Outcome::kNotAbsolute, "op",
       std::nullopt},
      {"no port means 80", {"GET", "http://127.0.0.1/", {good}}, p, 403,
       Outcome::kDestForbidden, "op", "127.0.0.1:80"},
      {"host name: no destination", {"GET", "http://localhost:" + p + "/", {good}}, p, 403,
       Outcome::kDestForbidden, "op", std::nullopt},
      {"IPv6 in brackets, other port", {"GET", "http://[::1]:" + v6.Port() + "/", {good}}, "1", 403,
       Outcome::kDestForbidden, "op", "[::1]:" + v6.Port()},
      {"relayed", {"GET", url, {good}}, p, 200, Outcome::kRelayed, "op", "127.0.0.1:" + p, true},
      {"refused connection", {"GET", "http://127.0.0.1:" + closed + "/", {good}}, closed, 502,
       Outcome::kUpstreamFailed, "op", "127.0.0.1:" + closed},
      {"no answer within the limit",
       {"GET", "http://127.0.0.1:" + silent.Port() + "/", {good}}, silent.Port(), 502,
       Outcome::kUpstreamTimeout, "op", "127.0.0.1:" + silent.Port()},
      {"client gone while waiting",
       {"GET", "http://127.0.0.1:" + silent.Port() + "/", {good}}, silent.Port(), 502,
       Outcome::kClientGone, "op", "127.0.0.1:" + silent.Port(), false, 100ms},
      {"body stalls past the limit: a cut answer is no relay",
       {"GET", "http://127.0.0.1:" + cut.Port() + "/", {good}}, cut.Port(), 200,
       Outcome::kUpstreamTimeout, "op", "127.0.0.1:" + cut.Port(), true},
      {"client gone mid-answer", {"GET", url, {good}}, p, 200, Outcome::kClientGone, "op",
       "127.0.0.1:" + p, true, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = makeHandler(c.call.Target.find("[::1]") != std::string::npos ? "::1/128" : "127.0.0.0/8",
                         c.port, 300ms);
    FakeWriter w;
    w.FailWrites = c.fail_writes;
    http::RequestRecord rec;
    serve(io, *h, c.call, w,
          c.cancel_after > 0s ? std::optional<Clock::duration>(c.cancel_after) : std::nullopt,
          &rec);
    EXPECT_EQ(w.Status, c.status);
    EXPECT_EQ(http::OutcomeName(rec.Result), http::OutcomeName(c.outcome));
    EXPECT_EQ(rec.User, c.user);
    EXPECT_EQ(rec.Dest, c.dest);
    EXPECT_EQ(rec.Upstream.has_value(), c.upstream);
    EXPECT_EQ(rec.Reused.has_value(), c.upstream);
  }
  // The second exchange takes the first one's connection from the pool.
  auto h = makeHandler("127.0.0.0/8", p);
  for (bool want : {false, true}) {
    FakeWriter w;
    http::RequestRecord rec;
    serve(io, *h, {"GET", url, {good}}, w, std::nullopt, &rec);
    EXPECT_EQ(rec.Reused, want);
  }
}

// A body that fails after the header went out must not end like a whole one: the writer is
// told, whatever the destination's framing; a body that ends, even one ended by the close,
// is whole.
TEST(ServeHTTPTest, BodyCutShortMarksTheAnswer) {
  const std::string part(5000, 'p');
  struct Case {
    const char* what;
    std::string reply;
    bool cut;
  };
  const Case cases[] = {
      {"fewer bytes than its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + part, true},
      {"chunked without the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + part + "\r\n", true},
      {"a small chunked body cut, still in the writer's buffer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", true},
      {"broken gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n"
       "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff",
       true},
      {"ended by the close", "HTTP/1.1 200 OK\r\n\r\n" + part, false},
      {"whole chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    TestOrigin origin(io, [&](const std::string&) { return c.reply; });
    origin.CloseAfterReply = true;
    auto h = makeHandler("127.0.0.0/8", origin.Port());
    const Call call{"GET",
                    "http://127.0.0.1:" + origin.Port() + "/cut",
                    {{"Proxy-Authorization", basicAuth("op:pw")}}};
    FakeWriter w;
    serve(io, *h, call, w);
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.Aborted, c.cut);
  }
}

}  // namespace
}  // namespace kelp::proxysrv
