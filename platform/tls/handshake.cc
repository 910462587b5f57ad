#include "platform/tls/handshake.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/tls/context.h"
#include "platform/tls/keypair.h"
#include "platform/util/async.h"

namespace kelp::tls {

namespace {

using namespace std::chrono_literals;

constexpr unsigned char kHandshakeRecord = 0x16;
constexpr std::string_view kPlainHTTPAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr std::string_view kNotTLSReason = "tls: first bytes received are no TLS handshake record";

bool plainHTTPStart(std::string_view first5) {
  static constexpr std::string_view kStarts[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
  for (std::string_view s : kStarts) {
    if (first5 == s) return true;
  }
  return false;
}

std::string ioErrorText(const std::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("tls: ") + (reason != nullptr ? reason : "handshake failure");
  }
  if (ec.category() == asio::error::get_system_category()) return SysErrorText(ec.value());
  return ec.message();
}

bool cancelled(asio::cancellation_state cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Answers a plain HTTP request on the bare socket. The client may still be sending, so the
// sending side ends first and its bytes are drained briefly: closing with unread bytes would
// reset the connection and could destroy the answer before the client reads it.
asio::awaitable<void> answerPlainHTTP(asio::ip::tcp::socket& sock) {
  auto [wec, n] = co_await asio::async_write(sock, asio::buffer(kPlainHTTPAnswer), use_result);
  (void)n;
  if (wec) co_return;
  std::error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  auto drain = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 64; ++i) {
      auto [rec, got] = co_await sock.async_read_some(asio::buffer(sink), use_result);
      (void)got;
      if (rec) co_return;
    }
  };
  co_await (drain() || sleepFor(500ms));
}

// Waits until the first bytes show a TLS record or a plain HTTP request. Empty on TLS.
asio::awaitable<Error> sniffFirstBytes(asio::ip::tcp::socket& sock) {
  for (;;) {
    // A look before any wait: the bytes are often there already. The handshake then reads them
    // before the event loop turns, so no stale readiness wakes its first wait.
    std::array<char, 5> first;
    ssize_t n = ::recv(sock.native_handle(), first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return Error(SysErrorText(errno));
      }
      auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, use_result);
      if (ec) co_return Error(ioErrorText(ec));
      continue;
    }
    if (n == 0) co_return Error("EOF");
    if (static_cast<unsigned char>(first[0]) == kHandshakeRecord) co_return Error();
    if (n == static_cast<ssize_t>(first.size())) {
      if (!plainHTTPStart(std::string_view(first.data(), first.size()))) {
        co_return Error(std::string(kNotTLSReason));
      }
      co_await answerPlainHTTP(sock);
      co_return Error(std::string(kPlainHTTPReason));
    }
    // Fewer than five bytes and no TLS record: wait for the rest unless the client is done.
    pollfd pfd{sock.native_handle(), POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      co_return Error(std::string(kNotTLSReason));
    }
    co_await sleepFor(10ms);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error("cancelled");
  }
}

asio::awaitable<HandshakeResult> handshake(TlsStream& stream, std::string& reason) {
  HandshakeResult res;
  if (Error err = co_await sniffFirstBytes(stream.next_layer())) {
    res.Err = std::move(err);
    co_return res;
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_result);
  if (ec) {
    res.Err = Error(reason.empty() ? ioErrorText(ec) : reason);
    co_return res;
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  if (proto != nullptr) res.Protocol.assign(reinterpret_cast<const char*>(proto), len);
  co_return res;
}

}  // namespace

asio::awaitable<HandshakeResult> Handshake(TlsStream& stream,
                                           std::chrono::steady_clock::duration limit) {
  std::string reason;
  SetFailureReason(stream.native_handle(), &reason);
  Deadline deadline;
  deadline.After(limit);
  auto r = co_await (handshake(stream, reason) || WhenPassed(deadline));
  SetFailureReason(stream.native_handle(), nullptr);
  ERR_clear_error();
  if (r.index() == 1) {
    HandshakeResult timed_out;
    timed_out.Err = Error("tls: handshake not complete within the time limit");
    co_return timed_out;
  }
  co_return std::get<0>(std::move(r));
}

}  // namespace kelp::tls
