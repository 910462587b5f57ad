#include "platform/tls/handshake.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "platform/tls/context.h"
#include "platform/tls/drain.h"
#include "platform/tls/keypair.h"
#include "platform/util/async.h"

namespace kelp::tls {

namespace {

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

// The steps of one handshake (the first bytes' look, the TLS exchange, the plain answer),
// each through Step under the handshake's one limit and alarm.
struct Limited {
  Limited(const asio::any_io_executor& ex, Clock::time_point until) : Alarm(ex), Until(until) {}
  kelp::Alarm Alarm;
  const Clock::time_point Until;
};

// A system call's outcome as an attempt: would_block for "not now".
std::error_code sysResult(ssize_t r) {
  if (r >= 0) return {};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return asio::error::would_block;
  return std::error_code(errno, std::system_category());
}

// Answers a plain HTTP request on the bare socket, then ends and drains it as every close after
// an answer does. False when the time limit passed first.
asio::awaitable<bool> answerPlainHTTP(asio::ip::tcp::socket& sock, Limited& lim) {
  std::error_code wec = co_await Step(lim.Alarm, lim.Until, NoAttempt, [&sock](auto done) {
    asio::async_write(sock, asio::buffer(kPlainHTTPAnswer), std::move(done));
  });
  if (wec == asio::error::timed_out) co_return false;
  if (wec) co_return true;
  co_await EndAndDrain(
      lim.Alarm, sock, std::min(Clock::now() + kDrainWait, lim.Until),
      [&sock] {
        std::error_code ec;
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        return std::error_code();
      },
      [](auto) {});
  co_return true;
}

// Waits until the first bytes show a TLS record or a plain HTTP request. Empty on TLS.
asio::awaitable<Error> sniffFirstBytes(asio::ip::tcp::socket& sock, Limited& lim) {
  const int fd = sock.native_handle();
  std::array<char, 5> first;
  // Bytes taken from the socket: only once the first shows no TLS record, which makes them
  // the start of a plain request or of nothing this server speaks.
  std::size_t taken = 0;
  ssize_t n = 0;
  for (;;) {
    // A look before any wait: the bytes are often there already. The handshake then reads them
    // before the event loop turns, so no stale readiness wakes its first wait.
    std::error_code ec = co_await Step(
        lim.Alarm, lim.Until,
        [&] {
          n = taken == 0 ? ::recv(fd, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT)
                         : ::recv(fd, first.data() + taken, first.size() - taken, MSG_DONTWAIT);
          return sysResult(n);
        },
        [&sock](auto done) { sock.async_wait(asio::ip::tcp::socket::wait_read, std::move(done)); });
    if (ec == asio::error::timed_out) co_return Error(std::string(kTimedOut));
    if (ec && taken > 0) co_return Error(std::string(kNotTLSReason));
    if (ec) co_return Error(ioErrorText(ec));
    if (n < 0) continue;  // readable now: look again
    if (n == 0) co_return Error(taken > 0 ? std::string(kNotTLSReason) : "EOF");
    if (taken == 0 && static_cast<unsigned char>(first[0]) == kHandshakeRecord) co_return Error();
    if (taken > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (n < static_cast<ssize_t>(first.size())) {
      // Fewer than five bytes and no TLS record: take them, and wait for the rest.
      if (::recv(fd, first.data(), static_cast<std::size_t>(n), MSG_DONTWAIT) != n) {
        co_return Error(std::string(kNotTLSReason));
      }
      taken = static_cast<std::size_t>(n);
      continue;
    } else {
      taken = first.size();
    }
    if (taken < first.size()) continue;
    if (!plainHTTPStart(std::string_view(first.data(), first.size()))) {
      co_return Error(std::string(kNotTLSReason));
    }
    if (!co_await answerPlainHTTP(sock, lim)) co_return Error(std::string(kTimedOut));
    co_return Error(std::string(kPlainHTTPReason));
  }
}

asio::awaitable<HandshakeResult> handshake(TlsStream& stream, Limited& lim,
                                           const std::string& reason) {
  HandshakeResult res;
  if (Error err = co_await sniffFirstBytes(stream.next_layer(), lim)) {
    res.Err = std::move(err);
    co_return res;
  }
  std::error_code ec = co_await Step(lim.Alarm, lim.Until, NoAttempt, [&stream](auto done) {
    stream.async_handshake(asio::ssl::stream_base::server, std::move(done));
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
