#include "platform/httpclient/io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kelp::httpclient::io {

Cancellation::Cancellation(asio::cancellation_slot request) : request_(request) {
  if (!request_.is_connected()) return;
  request_.assign([this](asio::cancellation_type type) {
    // As a coroutine's own state would: only a terminal emission counts.
    type &= asio::cancellation_type::terminal;
    if (type == asio::cancellation_type::none) return;
    fired_ = true;
    inner_.emit(type);
  });
}

Cancellation::~Cancellation() {
  if (request_.is_connected()) request_.clear();
}

namespace {

// A system call's result as an attempt: errno as the error, would_block for "not now".
std::error_code tried(ssize_t r, std::size_t& n) {
  if (r >= 0) {
    n += static_cast<std::size_t>(r);
    return {};
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return asio::error::would_block;
  return std::error_code(errno, std::system_category());
}

}  // namespace

std::error_code TrySend(asio::ip::tcp::socket& s, asio::const_buffer buf, std::size_t& n) {
  return tried(::send(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL), n);
}

std::error_code TryRecv(asio::ip::tcp::socket& s, asio::mutable_buffer buf, std::size_t& n) {
  const std::size_t before = n;
  std::error_code ec = tried(::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT), n);
  if (!ec && n == before && buf.size() > 0) return asio::error::eof;
  return ec;
}

std::error_code ConnectError(asio::ip::tcp::socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err ? std::error_code(err, std::system_category()) : std::error_code();
}

std::error_code StartConnect(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& ep) {
  std::error_code ec;
  s.native_non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return std::error_code(errno, std::system_category());
  // A nearby destination has usually answered before connect() returned: one poll saves the
  // reactor's round trip.
  pollfd p{s.native_handle(), POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1) return ConnectError(s);
  return asio::error::would_block;
}

}  // namespace kelp::httpclient::io
