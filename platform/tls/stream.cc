#include "platform/tls/stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace kelp::tls {

// A BIO on the socket: recv and send without SIGPIPE, and what the stream needs to tell a
// drained socket, an EOF and a system error apart.
struct SocketBIO {
  static TlsStream* stream(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }

  static int read(BIO* b, char* buf, int len) {
    TlsStream* s = stream(b);
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    ssize_t n;
    do {
      n = ::recv(s->sock_.native_handle(), buf, static_cast<std::size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    s->rx_short_ = n < len;
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      s->rx_eof_ = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      s->sys_err_ = errno;
    }
    return -1;
  }

  static int write(BIO* b, const char* buf, int len) {
    TlsStream* s = stream(b);
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    ssize_t n;
    do {
      // A record with more of the same write behind it waits for them: one segment, one
      // wake-up of the peer, instead of one per record.
      n = ::send(s->sock_.native_handle(), buf, static_cast<std::size_t>(len),
                 MSG_NOSIGNAL | (s->tx_more_ ? MSG_MORE : 0));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      s->sys_err_ = errno;
    }
    return -1;
  }

  static long ctrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return stream(b)->rx_eof_ ? 1 : 0;
      case BIO_C_GET_FD: {
        int fd = stream(b)->sock_.native_handle();
        if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
        return fd;
      }
      default:
        return 0;
    }
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelp socket");
      if (bm == nullptr) return bm;
      BIO_meth_set_read(bm, read);
      BIO_meth_set_write(bm, write);
      BIO_meth_set_ctrl(bm, ctrl);
      return bm;
    }();
    return m;
  }
};

namespace {

// What SSL_get_error would misread is what ERR_peek_error sees; the queue is nearly always
// empty, and a peek costs a fraction of clearing every slot of it.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

[[noreturn]] void throwSSL(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  throw std::system_error(static_cast<int>(e), asio::error::get_ssl_category(), what);
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket sock, asio::ssl::context& ctx) : sock_(std::move(sock)) {
  ssl_ = SSL_new(ctx.native_handle());
  if (ssl_ == nullptr) throwSSL("SSL_new");
  const BIO_METHOD* m = SocketBIO::method();
  BIO* bio = m != nullptr ? BIO_new(m) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    throwSSL("BIO_new");
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one reference, owned by ssl_
  SSL_set_accept_state(ssl_);
  // A record is written from the caller's buffer as it is; empty record buffers are freed.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  // One recv takes a whole record (and whatever follows) instead of its header, then its body.
  SSL_set_read_ahead(ssl_, 1);
  // EOF without close_notify leaves the SSL usable for writing (a client may end its sending
  // side and still read the answer); the stream tells it apart by rx_eof_.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (sock_.is_open()) {
    std::error_code ec;
    sock_.native_non_blocking(true, ec);
  }
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

std::size_t TlsStream::TryWrite(asio::const_buffer b, std::error_code& ec) {
  ec.clear();
  if (write_broken_) {
    ec = write_broken_;
    return 0;
  }
  if (b.size() == 0) return 0;
  Step st = step(Kind::Write, const_cast<void*>(b.data()), b.size());
  if (st.W != Want::Nothing) {
    ec = asio::error::would_block;
    return 0;
  }
  ec = st.Ec;
  return st.N;
}

bool TlsStream::readWaitsFirst() const {
  return read_drained_ && SSL_is_init_finished(ssl_) && SSL_has_pending(ssl_) == 0;
}

TlsStream::Step TlsStream::step(Kind kind, void* data, std::size_t size) {
  clearErrors();
  sys_err_ = 0;
  int len = static_cast<int>(size > INT_MAX ? INT_MAX : size);
  int r = 0;
  switch (kind) {
    case Kind::Read:
      r = SSL_read(ssl_, data, len);
      break;
    case Kind::Write: {
      // One record per SSL_write (partial writes), as many as the socket takes.
      int done = 0;
      for (;;) {
        const int left = len - done;
        tx_more_ = left > kMaxRecord;
        r = SSL_write(ssl_, static_cast<const char*>(data) + done, left);
        tx_more_ = false;
        if (r <= 0) break;
        done += r;
        if (done == len) break;
      }
      if (done > 0) {
        clearErrors();
        Step st;
        st.N = static_cast<std::size_t>(done);
        return st;
      }
      break;
    }
    case Kind::Handshake:
      r = SSL_do_handshake(ssl_);
      break;
    case Kind::Shutdown:
      r = SSL_shutdown(ssl_);
      // 0: our close_notify is out; the second call waits for the peer's. Not when the call
      // met EOF: the library then marks the connection as received-shut alone, and a second
      // call would send close_notify again, to a peer that has gone.
      if (r == 0 && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) r = SSL_shutdown(ssl_);
      break;
  }
  int err = SSL_get_error(ssl_, r);
  if (kind == Kind::Read) read_drained_ = (r > 0 || err == SSL_ERROR_WANT_READ) && rx_short_;
  Step st;
  switch (err) {
    case SSL_ERROR_NONE:
      if (r > 0 && (kind == Kind::Read || kind == Kind::Write)) st.N = static_cast<std::size_t>(r);
      return st;
    case SSL_ERROR_WANT_READ:
      st.W = Want::Read;
      return st;
    case SSL_ERROR_WANT_WRITE:
      st.W = Want::Write;
      return st;
    case SSL_ERROR_ZERO_RETURN:
      // Either the peer's close_notify or, the BIO having seen EOF first, a cut.
      st.Ec = rx_eof_ ? std::error_code(asio::ssl::error::stream_truncated)
                      : std::error_code(asio::error::eof);
      break;
    case SSL_ERROR_SSL: {
      unsigned long e = ERR_get_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
          ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        st.Ec = asio::ssl::error::stream_truncated;
      } else {
        st.Ec = std::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
      break;
    }
    case SSL_ERROR_SYSCALL:
      if (unsigned long e = ERR_get_error(); e != 0) {
        st.Ec = std::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      } else if (sys_err_ != 0) {
        st.Ec = std::error_code(sys_err_, asio::error::get_system_category());
      } else {
        st.Ec = asio::ssl::error::stream_truncated;
      }
      break;
    default:
      st.Ec = asio::ssl::error::unexpected_result;
      break;
  }
  // Nothing of this failure may reach the next connection served on this thread.
  ERR_clear_error();
  return st;
}

}  // namespace kelp::tls
