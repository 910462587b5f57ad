#include "platform/tls/handshake.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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

constexpr std::string_view kTimedOut = "tls: handshake not complete within the time limit";

// The steps of one handshake (a readiness wait, the TLS exchange, the plain answer's write)
// under one time limit, each through RunUntil: the handshake costs no spawn, only the alarm's
// timer.
class Limited {
 public:
  Limited(const asio::any_io_executor& ex, Clock::time_point until) : alarm_(ex), until_(until) {}

  // The operation's error code, or timed_out when the limit, or the earlier `until`, came
  // first.
  template <typename Start>
  asio::awaitable<std::error_code> Run(Start start,
                                       Clock::time_point until = Clock::time_point::max()) {
    std::optional<std::error_code> ec =
        co_await RunUntil(alarm_, std::min(until, until_), std::move(start));
    if (!ec) co_return asio::error::timed_out;
    co_return *ec;
  }

  // Waits for d, or less when the limit comes first: false then.
  asio::awaitable<bool> Pause(Clock::duration d) {
    const Clock::time_point until = std::min(Clock::now() + d, until_);
    while (Clock::now() < until) co_await alarm_.Wait(until);
    co_return Clock::now() < until_;
  }

 private:
  Alarm alarm_;
  const Clock::time_point until_;
};

// Answers a plain HTTP request on the bare socket. The client may still be sending, so the
// sending side ends first and its bytes are drained briefly: closing with unread bytes would
// reset the connection and could destroy the answer before the client reads it. False when
// the time limit passed first.
asio::awaitable<bool> answerPlainHTTP(asio::ip::tcp::socket& sock, Limited& lim) {
  std::error_code wec = co_await lim.Run([&sock](auto handler) {
    asio::async_write(sock, asio::buffer(kPlainHTTPAnswer), std::move(handler));
  });
  if (wec == asio::error::timed_out) co_return false;
  if (wec) co_return true;
  std::error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  const Clock::time_point until = Clock::now() + 500ms;
  for (int i = 0; i < 64; ++i) {
    std::error_code rec = co_await lim.Run(
        [&](auto handler) { sock.async_read_some(asio::buffer(sink), std::move(handler)); }, until);
    if (rec) break;
  }
  co_return true;
}

// Waits until the first bytes show a TLS record or a plain HTTP request. Empty on TLS.
asio::awaitable<Error> sniffFirstBytes(asio::ip::tcp::socket& sock, Limited& lim) {
  for (;;) {
    // A look before any wait: the bytes are often there already. The handshake then reads them
    // before the event loop turns, so no stale readiness wakes its first wait.
    std::array<char, 5> first;
    ssize_t n = ::recv(sock.native_handle(), first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return Error(SysErrorText(errno));
      }
      std::error_code ec = co_await lim.Run([&sock](auto handler) {
        sock.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
      });
      if (ec == asio::error::timed_out) co_return Error(std::string(kTimedOut));
      if (ec) co_return Error(ioErrorText(ec));
      continue;
    }
    if (n == 0) co_return Error("EOF");
    if (static_cast<unsigned char>(first[0]) == kHandshakeRecord) co_return Error();
    if (n == static_cast<ssize_t>(first.size())) {
      if (!plainHTTPStart(std::string_view(first.data(), first.size()))) {
        co_return Error(std::string(kNotTLSReason));
      }
      if (!co_await answerPlainHTTP(sock, lim)) co_return Error(std::string(kTimedOut));
      co_return Error(std::string(kPlainHTTPReason));
    }
    // Fewer than five bytes and no TLS record: wait for the rest unless the client is done.
    pollfd pfd{sock.native_handle(), POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      co_return Error(std::string(kNotTLSReason));
    }
    if (!co_await lim.Pause(10ms)) co_return Error(std::string(kTimedOut));
  }
}

asio::awaitable<HandshakeResult> handshake(TlsStream& stream, Limited& lim,
                                           const std::string& reason) {
  HandshakeResult res;
  if (Error err = co_await sniffFirstBytes(stream.next_layer(), lim)) {
    res.Err = std::move(err);
    co_return res;
  }
  std::error_code ec = co_await lim.Run([&stream](auto handler) {
    stream.async_handshake(asio::ssl::stream_base::server, std::move(handler));
  });
  if (ec == asio::error::timed_out) {
    res.Err = Error(std::string(kTimedOut));
    co_return res;
  }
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
  Limited lim(stream.get_executor(), Clock::now() + limit);
  HandshakeResult res = co_await handshake(stream, lim, reason);
  SetFailureReason(stream.native_handle(), nullptr);
  ERR_clear_error();
  co_return res;
}

}  // namespace kelp::tls
