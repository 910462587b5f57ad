/*
 * Drives one TLS connection to a loopback port, either as raw bytes or through an nghttp2 client
 * session. Dial connects, completes the handshake and queues the first SETTINGS in the session
 * without sending it. Start has to come before Submit, because pumpRead feeds received bytes to
 * the session only once started_ is set. The session reports through static callbacks that get the
 * client as their user pointer and record into streams_ and the public fields, while readBody
 * draws request data from uploads_. After connecting, the socket is non-blocking, and an SSL call
 * that cannot proceed waits in waitFd up to a deadline.
 */
#include "e2e/h2client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kelp::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The entry only points into k and v, so both strings must live until the submit call that takes
// it has returned.
nghttp2_nv nv(const std::string& k, const std::string& v) {
  return {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
          const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(), v.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::string H2Stream::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k == name) return v;
  }
  return "";
}

std::unique_ptr<H2Client> H2Client::Dial(int port, std::string* err, const Options& opts) {
  std::unique_ptr<H2Client> c(new H2Client());
  // Returning null also destroys the half-built client; its destructor frees just the parts that
  // were set.
  auto fail = [&](std::string why) {
    if (err != nullptr) *err = std::move(why);
    return nullptr;
  };
  c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c->fd_ < 0) return fail("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The kernel chose the local port during connect, so it is read back from the socket.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&local), &len);
  c->local_ = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  ::fcntl(c->fd_, F_SETFL, ::fcntl(c->fd_, F_GETFL) | O_NONBLOCK);

  c->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  if (opts.MaxTLSVersion != 0) SSL_CTX_set_max_proto_version(c->ctx_, opts.MaxTLSVersion);
  if (!opts.Ciphers.empty() && SSL_CTX_set_cipher_list(c->ctx_, opts.Ciphers.c_str()) != 1) {
    return fail("cipher list");
  }
  // ALPN names go on the wire with a length byte before each: "h2" becomes the byte 2 followed by
  // 'h' and '2'.
  std::string wire;
  for (const std::string& p : opts.ALPN) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(c->ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  SSL_set_connect_state(c->ssl_);
  auto until = Clock::now() + std::chrono::seconds(10);
  // The handshake stops whenever it needs the peer. Each round waits in the direction OpenSSL asks
  // for, and all rounds share the one 10 s deadline.
  while (true) {
    int rv = SSL_do_handshake(c->ssl_);
    if (rv == 1) break;
    int e = SSL_get_error(c->ssl_, rv);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return fail("TLS handshake");
    if (!c->waitFd(e == SSL_ERROR_WANT_WRITE, until)) return fail("TLS handshake timeout");
  }

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::onClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Turns off nghttp2's own checks of HTTP semantics, so a test can send malformed requests and
  // see odd answers as they came.
  nghttp2_option_set_no_http_messaging(opt, 1);
  // Raises the limit on a request's header block to 8 MiB (8 << 20 = 8388608 bytes), so oversized
  // headers reach the server.
  nghttp2_option_set_max_send_header_block_length(opt, 8 << 20);
  if (!opts.AutoWindow) nghttp2_option_set_no_auto_window_update(opt, 1);
  // The session keeps the raw client pointer for its callbacks, which holds because the client
  // stays at its heap address. Callbacks and options are copied, so both can be freed right after.
  nghttp2_session_client_new2(&c->session_, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // 65535 is the protocol's default, so the window is named only when it differs. A SETTINGS frame
  // is queued either way, since a client must open with one.
  if (opts.InitialWindow != 65535) {
    nghttp2_settings_entry e{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                             static_cast<uint32_t>(opts.InitialWindow)};
    nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, &e, 1);
  } else {
    nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  return c;
}

H2Client::~H2Client() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free has not closed it.
  if (fd_ >= 0) ::close(fd_);
}

std::string H2Client::ALPN() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

bool H2Client::waitFd(bool write, Clock::time_point until) {
  while (true) {
    // Recomputed each round, so an interrupted poll does not lengthen the wait. The cast rounds
    // down: 0.9 ms left counts as 0 and ends it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int rv = ::poll(&p, 1, static_cast<int>(left.count()));
    // Errors and hang-ups count as ready too; the SSL call that follows reports them.
    if (rv > 0) return true;
    if (rv < 0 && errno != EINTR) return false;
  }
}

bool H2Client::writeAll(std::string_view bytes, Clock::time_point until) {
  while (!bytes.empty()) {
    int rv = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (rv > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(rv));
      continue;
    }
    // OpenSSL wants a blocked write repeated with the same arguments. bytes advances only after a
    // success, so the retry passes the same pointer and length.
    int e = SSL_get_error(ssl_, rv);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    if (!waitFd(e == SSL_ERROR_WANT_WRITE, until)) return false;
  }
  return true;
}

bool H2Client::SendRaw(std::string_view bytes) {
  return writeAll(bytes, Clock::now() + std::chrono::seconds(10));
}

std::string H2Client::ReadRaw(std::size_t n, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  char buf[16384];
  while (raw_.size() < n) {
    int rv = SSL_read(ssl_, buf, sizeof buf);
    if (rv > 0) {
      raw_.append(buf, static_cast<std::size_t>(rv));
      continue;
    }
    int e = SSL_get_error(ssl_, rv);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      Closed = true;
      break;
    }
    if (!waitFd(e == SSL_ERROR_WANT_WRITE, until)) break;
  }
  // A read may bring more than n bytes. Asked for 9 with 24 in raw_, this returns 9 and keeps 15
  // for the next ReadRaw or for Start.
  std::string out = raw_.substr(0, std::min(n, raw_.size()));
  raw_.erase(0, out.size());
  return out;
}

bool H2Client::pumpRead(Clock::time_point until) {
  char buf[16384];
  while (true) {
    int rv = SSL_read(ssl_, buf, sizeof buf);
    if (rv > 0) {
      if (session_ != nullptr && started_) {
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                     static_cast<std::size_t>(rv)) < 0) {
          // Closed is also set when the session rejects the input, not only when the server ends
          // the connection.
          Closed = true;
          return false;
        }
      }
      // Stops after one successful read, so the caller can flush what the session queued in reply
      // and test its condition again.
      return true;
    }
    int e = SSL_get_error(ssl_, rv);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      Closed = true;
      return false;
    }
    if (!waitFd(e == SSL_ERROR_WANT_WRITE, until)) return false;
  }
}

bool H2Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!Closed && Clock::now() < until) {
    // Before Start, a flush would put the session's preface among the raw bytes.
    if (started_) flush();
    pumpRead(until);
  }
  return Closed;
}

bool H2Client::Start() {
  started_ = true;  // the session writes the preface itself
  // Bytes that ReadRaw read ahead come first in the server's stream, so the session must get them
  // before anything pumpRead reads.
  if (!raw_.empty()) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(raw_.data()), raw_.size());
    raw_.clear();
  }
  return flush();
}

bool H2Client::flush() {
  while (true) {
    const uint8_t* data = nullptr;
    // The returned data is valid only until the next call into the session's send, so it is
    // written out in full before the loop goes round. Each piece gets its own 10 s.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(
            std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)),
            Clock::now() + std::chrono::seconds(10))) {
      return false;
    }
  }
}

int32_t H2Client::Submit(const H2Fields& fields, std::optional<std::string> body, bool end) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields) {
    nva.push_back(nv(k, v));
    // nghttp2 lowers names it copies; a test may want to send a malformed one.
    if (std::any_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      nva.back().flags |= NGHTTP2_NV_FLAG_NO_COPY_NAME;
    }
  }
  nghttp2_data_provider prd{};
  prd.read_callback = &H2Client::readBody;
  // A body that comes later needs the provider as well: with no body and end false, readBody finds
  // an empty upload and defers until SendData.
  bool with_body = body.has_value() || !end;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      with_body ? &prd : nullptr, nullptr);
  if (id < 0) return id;
  streams_[id];
  // Must be in place before flush, which calls readBody; otherwise that would find no data and no
  // end, and defer the stream.
  if (with_body) uploads_[id] = Upload{body.value_or(""), end};
  flush();
  return id;
}

void H2Client::SendData(int32_t id, std::string data, bool end) {
  Upload& u = uploads_[id];
  u.Data += data;
  u.End = u.End || end;
  // Once readBody has deferred, nghttp2 does not ask for that stream's data again until it is
  // resumed. The data is appended first so that the flush finds it.
  nghttp2_session_resume_data(session_, id);
  flush();
}

void H2Client::Reset(int32_t id, uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  flush();
}

void H2Client::Consume(int32_t id, std::size_t n) {
  // Credits both the stream's and the connection's window; any WINDOW_UPDATE this queues leaves
  // with the flush.
  nghttp2_session_consume(session_, id, n);
  flush();
}

bool H2Client::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (true) {
    flush();
    if (pred()) return true;
    // Asks pred once more, since another thread may have changed the outcome after the test above.
    if (Closed || Clock::now() >= until) return pred();
    // Short slices, so a condition set by another thread is seen soon.
    pumpRead(std::min(until, Clock::now() + std::chrono::milliseconds(10)));
  }
}

const H2Stream& H2Client::Await(int32_t id, std::chrono::milliseconds timeout) {
  // On a timeout or a lost connection the stream is returned as it stands, so callers check its
  // fields. The reference survives later streams, because std::map does not move its elements.
  RunUntil([&] { return streams_[id].Closed; }, timeout);
  return streams_[id];
}

int H2Client::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<H2Client*>(user);
  // Fields of a pushed request arrive through this callback too and are no part of an answer.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream& s = c->streams_[frame->hd.stream_id];
  std::string k(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (k == ":status") {
    int status = std::atoi(v.c_str());
    // A 103 followed by a 200 leaves Interim as {103} and Status as 200.
    if (status < 200) {
      s.Interim.push_back(status);
    } else {
      s.Status = status;
    }
    return 0;
  }
  // Status is still 0 during an interim answer, so its fields are dropped. Trailers arrive after
  // the final status and are appended to Headers.
  if (s.Status != 0) s.Headers.emplace_back(std::move(k), std::move(v));
  return 0;
}

int H2Client::onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                     void* user) {
  auto* c = static_cast<H2Client*>(user);
  c->streams_[id].Body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Client::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Client*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      // A server may send more than one GOAWAY while shutting down; the values of the latest one
      // remain.
      c->GoAway = true;
      c->GoAwayCode = frame->goaway.error_code;
      c->GoAwayLastStream = frame->goaway.last_stream_id;
      c->GoAwayDebug.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                            frame->goaway.opaque_data_len);
      break;
    case NGHTTP2_SETTINGS:
      // An ACK only confirms the client's own settings and carries none. Entries are appended in
      // order, so an id sent twice appears twice.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          c->ServerSettings.emplace_back(frame->settings.iv[i].settings_id,
                                         frame->settings.iv[i].value);
        }
      }
      break;
    case NGHTTP2_RST_STREAM: {
      H2Stream& s = c->streams_[frame->hd.stream_id];
      // nghttp2 closes the stream after this callback, so onClose sets Closed as well.
      s.Reset = true;
      s.ResetCode = frame->rst_stream.error_code;
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2Client::onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  static_cast<H2Client*>(user)->streams_[id].Closed = true;
  return 0;
}

ssize_t H2Client::readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* c = static_cast<H2Client*>(user);
  Upload& u = c->uploads_[id];
  std::size_t n = std::min(length, u.Data.size());
  std::memcpy(buf, u.Data.data(), n);
  u.Data.erase(0, n);
  // The end flag goes with the last bytes: for 20000 bytes and a length of 16384, the first call
  // gives 16384 and the second 3616 with EOF.
  if (u.Data.empty() && u.End) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    // Nothing to send yet but the body is not over, so the stream is parked until SendData resumes
    // it.
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace kelp::e2e
