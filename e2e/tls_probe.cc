/*
 * Drives one blocking TCP socket, first bare and then through OpenSSL on the same descriptor.
 * Connect creates the object and the socket; SendRaw and ReadRawAll use the descriptor directly,
 * while Handshake builds the session that ALPN and the decrypted reads and writes need, so it must
 * succeed before them. Timeouts live on the socket and so bound waits in both layers.
 */
#include "e2e/tls_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace kelp::e2e {

std::unique_ptr<TLSProbe> TLSProbe::Connect(const std::string& host, int port,
                                            std::chrono::milliseconds timeout) {
  // Owned from the start, so each early return below lets the destructor close whatever was
  // opened.
  std::unique_ptr<TLSProbe> p(new TLSProbe);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // inet_pton takes numeric addresses only: a name such as "localhost" gives nullptr, with no
  // lookup.
  if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sin;
  } else if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sin6;
  } else {
    return nullptr;
  }
  p->fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->fd_ < 0) return nullptr;
  // 1500 ms splits into 1 s and 500000 us. Set before connect because on Linux the send timeout
  // bounds the connection attempt too.
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(p->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(p->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(p->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return nullptr;
  return p;
}

TLSProbe::~TLSProbe() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free has not closed it.
  if (fd_ >= 0) ::close(fd_);
}

// Gives 0 when the socket has no name to report, as after Close.
int TLSProbe::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool TLSProbe::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TLSProbe::ReadRawAll() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, timeout and error all end here, and the bytes gathered so far are kept.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void TLSProbe::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing a number the system may have reused. The session still holds
  // the old number, so no TLS call may follow.
  fd_ = -1;
}

void TLSProbe::SetReadTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string TLSProbe::Handshake(const Options& opts) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return "SSL_CTX_new failed";
  // No chain is checked, so self-signed test certificates are accepted.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  if (opts.MaxVersion != 0 && opts.MaxVersion < TLS1_2_VERSION) {
    // Old versions need the weakest security level to be offered at all.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
  }
  if (opts.MinVersion != 0) SSL_CTX_set_min_proto_version(ctx_, opts.MinVersion);
  if (opts.MaxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, opts.MaxVersion);
  if (!opts.ALPN.empty()) {
    // Each name goes behind a one-byte length, so it must be 1 to 255 bytes long: "h2" and
    // "http/1.1" become 2, h2, 8, http/1.1, 12 bytes in all.
    std::string wire;
    for (const std::string& p : opts.ALPN) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  // OpenSSL writes the socket with write(): a peer that has closed it would end the whole test
  // binary with SIGPIPE instead of failing the one check that wrote.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // Old entries in the thread's error queue would otherwise be reported as this handshake's
  // reason.
  ERR_clear_error();
  if (SSL_connect(ssl_) == 1) return "";
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "handshake failed";
}

std::string TLSProbe::ALPN() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  // The name belongs to the session and has no terminating NUL, so it is copied by length; null
  // means no protocol was agreed.
  return p == nullptr ? "" : std::string(reinterpret_cast<const char*>(p), len);
}

bool TLSProbe::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TLSProbe::ReadSome(std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Capped at what is still missing, so later bytes stay for the next read: for n = 5000, after
    // 4096 bytes at most 904 are asked for.
    int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
    if (got <= 0) {
      // SSL_get_error consults this queue, so leftovers could distort the verdict on a later call.
      ERR_clear_error();
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string TLSProbe::ReadAll() {
  std::string out;
  char buf[4096];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      ERR_clear_error();
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool TLSProbe::ClosedByPeer() {
  char buf[4096];
  for (;;) {
    // A stale EAGAIN from an earlier call would otherwise pass for a timeout below.
    errno = 0;
    int n = SSL_read(ssl_, buf, sizeof buf);
    // Pending data is discarded, and each read starts a fresh timeout.
    if (n > 0) continue;
    int err = SSL_get_error(ssl_, n);
    // Saved before further library calls can change it.
    int sys = errno;
    ERR_clear_error();
    // The receive timeout shows as a wanted read on this blocking socket.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
    if (err == SSL_ERROR_SYSCALL && (sys == EAGAIN || sys == EWOULDBLOCK)) return false;
    return true;  // close_notify, a bare close (unexpected EOF) or a reset
  }
}

// A timeout returns true with *out unchanged, so callers tell it from data by the size.
bool TLSProbe::ReadAvailable(std::string* out) {
  char buf[16384];
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n > 0) {
    out->append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // The receive timeout shows as a wanted read on this blocking socket.
  if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) return true;
  ERR_clear_error();
  return false;
}

void TLSProbe::Shutdown() {
  // One call sends close_notify without waiting for the peer's; it must come before Close, while
  // the descriptor is open.
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  Close();
}

}  // namespace kelp::e2e
