#include "platform/metrics/listener.h"

#include <algorithm>

#include "platform/metrics/head.h"
#include "platform/server/listen.h"
#include "platform/util/async.h"
#include "platform/util/log.h"

namespace kelp::metrics {

namespace {

std::string response(std::string_view status, std::string_view content_type,
                     std::string_view body, bool head_only, bool keep_alive,
                     std::string_view extra = {}) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(content_type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append(extra);
  if (!keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!head_only) out.append(body);
  return out;
}

constexpr std::string_view kText = "text/plain; charset=utf-8";

}  // namespace

struct Listener::Conn {
  explicit Conn(asio::ip::tcp::socket s) : Sock(std::move(s)) {}
  asio::ip::tcp::socket Sock;
  bool WaitingForHead = true;
  std::list<std::shared_ptr<Conn>>::iterator At;
};

Listener::Listener(std::function<std::string()> render, std::function<bool()> ready,
                   ListenerSettings settings)
    : render_(std::move(render)), ready_(std::move(ready)), settings_(settings) {}

Listener::~Listener() { Stop(); }

Error Listener::Start(std::string_view address) {
  Result<asio::ip::tcp::acceptor> acceptor = server::Listen(io_, address);
  if (!acceptor.Ok()) return acceptor.Err();
  std::error_code ec;
  port_ = acceptor->local_endpoint(ec).port();
  asio::co_spawn(io_, acceptLoop(std::move(*acceptor)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      util::Log(std::string("kelp-proxy: metrics: accept loop: ") + ex.what());
    }
  });
  thread_ = std::thread([this] { io_.run(); });
  return Error();
}

void Listener::Stop() {
  if (!thread_.joinable()) return;
  io_.stop();
  thread_.join();
}

asio::awaitable<void> Listener::acceptLoop(asio::ip::tcp::acceptor acceptor) {
  asio::steady_timer backoff(io_);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_result);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or the like: the proxy's own accept loop reports it; wait here.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use_result);
      continue;
    }
    if (conns_.size() >= settings_.MaxConns) {
      auto oldest = std::find_if(conns_.begin(), conns_.end(),
                                 [](const auto& c) { return c->WaitingForHead && c->Sock.is_open(); });
      if (oldest == conns_.end()) continue;  // all busy answering: sock closes as it goes
      std::error_code ignored;
      (*oldest)->Sock.close(ignored);  // its coroutine ends and leaves the list
    }
    auto c = std::make_shared<Conn>(std::move(sock));
    c->At = conns_.insert(conns_.end(), c);
    asio::co_spawn(io_, serve(c), [this, c](std::exception_ptr) { conns_.erase(c->At); });
  }
}

std::string Listener::answer(std::string_view method, std::string_view path,
                             bool keep_alive) const {
  const bool head_only = method == "HEAD";
  const bool known = path == "/metrics" || path == "/healthz" || path == "/readyz";
  if (!known) return response("404 Not Found", kText, "not found\n", head_only, keep_alive);
  if (method != "GET" && !head_only) {
    return response("405 Method Not Allowed", kText, "method not allowed\n", false, keep_alive,
                    "Allow: GET, HEAD\r\n");
  }
  if (path == "/metrics") {
    return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", render_(), head_only,
                    keep_alive);
  }
  if (path == "/healthz") return response("200 OK", kText, "ok\n", head_only, keep_alive);
  if (ready_()) return response("200 OK", kText, "ready\n", head_only, keep_alive);
  return response("503 Service Unavailable", kText, "not ready\n", head_only, keep_alive);
}

asio::awaitable<void> Listener::serve(std::shared_ptr<Conn> c) {
  Alarm alarm(c->Sock.get_executor());
  std::string buf;
  char chunk[4096];
  auto read = [&](Clock::time_point by, std::size_t& n) {
    return Step(alarm, by, NoAttempt,
                [&](auto done) { c->Sock.async_read_some(asio::buffer(chunk), done); }, {}, &n);
  };
  std::error_code ec;
  for (;;) {
    c->WaitingForHead = true;
    const Clock::time_point head_by = Clock::now() + settings_.HeadTime;
    Head h;
    HeadStatus st;
    std::size_t searched = 0;
    while ((st = ParseHead(buf, settings_.HeadBytes, &h, &searched)) == HeadStatus::kIncomplete) {
      std::size_t n = 0;
      if (co_await read(head_by, n)) co_return;
      buf.append(chunk, n);
    }
    c->WaitingForHead = false;
    std::string out;
    bool keep = false;
    switch (st) {
      case HeadStatus::kComplete:
        keep = h.KeepAlive;
        out = answer(h.Method, h.Path, keep);
        break;
      case HeadStatus::kTooLarge:
        out = response("431 Request Header Fields Too Large", kText,
                       "request header fields too large\n", false, false);
        break;
      default:
        out = response("400 Bad Request", kText, "bad request\n", false, false);
        break;
    }
    if (co_await Step(alarm, Clock::now() + settings_.HeadTime, NoAttempt,
                      [&](auto done) { asio::async_write(c->Sock, asio::buffer(out), done); })) {
      break;
    }
    if (!keep) {
      // Refused heads may still be arriving: a close with unread bytes would reset the answer
      // away, so the sending side ends first and what follows is read and dropped briefly.
      c->Sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (st != HeadStatus::kComplete) {
        const Clock::time_point drain_by = Clock::now() + std::chrono::milliseconds(500);
        for (std::size_t drained = 0, n = 0; drained < (1u << 20); drained += n, n = 0) {
          if (co_await read(drain_by, n)) break;
        }
      }
      break;
    }
    buf.erase(0, h.Length);
  }
  c->Sock.close(ec);
}

}  // namespace kelp::metrics
