#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <regex>
#include <utility>

#include "e2e/testcert.h"

namespace kelp::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The path of a program found in PATH, or name itself.
std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // Without a further colon the view is emptied, which ends the loop after this entry.
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    // An empty entry stands for the current directory: "/bin::/opt" tries "/bin", then ".", then
    // "/opt".
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return name;
}

// Positive when a read will not block, which includes a closed or failed peer; 0 on timeout;
// negative when poll itself fails.
int waitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count()));
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the whole test process. A short send is continued by the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of the first field called name (any case) in a header block; nullopt-like "\x01"
// sentinel avoided by returning found separately.
bool fieldValue(std::string_view head, std::string_view name, std::string* value) {
  // Starting at the first CRLF skips the request or status line, so that line is not taken for a
  // field.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == lower(name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      *value = std::string(v);
      return true;
    }
    // The CRLF that ends this line is also the one before the next, so the search resumes on it,
    // not past it.
    pos = end;
  }
  return false;
}

// Parses HTTP/1.x message framing over a growing buffer. need() asks for more bytes; returns
// false when the source ended.
struct Framer {
  // Must append to *buf or return false; returning true without new bytes would make the loops
  // below spin. Since appending can move the buffer's storage, the methods keep offsets, not
  // pointers.
  std::function<bool()> more;
  std::string* buf;

  bool haveHead(size_t* head_end) {
    for (;;) {
      // Looks before reading, so a header block already buffered behind the previous message is
      // found without blocking.
      size_t p = buf->find("\r\n\r\n");
      if (p != std::string::npos) {
        *head_end = p + 4;
        return true;
      }
      if (!more()) return false;
    }
  }
  // n counts from the start of the buffer, not from the end of the header block, so callers add
  // their offset first.
  bool have(size_t n) {
    while (buf->size() < n) {
      if (!more()) return false;
    }
    return true;
  }
  // Chunked body starting at off; sets *end past the last chunk and its trailers, appends the
  // data to *body.
  bool chunked(size_t off, size_t* end, std::string* body) {
    for (;;) {
      size_t eol;
      while ((eol = buf->find("\r\n", off)) == std::string::npos) {
        if (!more()) return false;
      }
      // Parsing stops at the first character that is no hex digit, so a chunk extension after the
      // size is ignored. For "5\r\nhello\r\n0\r\n\r\n" from offset 0: size 5, data at 3 to 8, next
      // size line at 10, final empty line at 13, *end 15.
      size_t size = std::strtoul(buf->substr(off, eol - off).c_str(), nullptr, 16);
      off = eol + 2;
      if (size == 0) {
        // Trailer fields, then an empty line.
        for (;;) {
          while ((eol = buf->find("\r\n", off)) == std::string::npos) {
            if (!more()) return false;
          }
          // A CRLF right at off is the empty line that ends the message; other lines here are
          // trailer fields, passed over without reaching *body.
          bool empty = eol == off;
          off = eol + 2;
          if (empty) {
            *end = off;
            return true;
          }
        }
      }
      // The two extra bytes are the CRLF after the data; waiting for them too puts off exactly on
      // the next size line.
      if (!have(off + size + 2)) return false;
      if (body) body->append(*buf, off, size);
      off += size + 2;
    }
  }
};

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so it needs a writable string. On failure path_
  // stays empty and the destructor has nothing to remove.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelp-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CertFiles MakeCert(const std::string& dir) {
  CertFiles f{dir + "/cert.pem", dir + "/key.pem"};
  // Failures become empty paths here, which is what Proxy::Start tests for.
  try {
    CertOptions opts("127.0.0.1");
    opts.AltNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
    opts.Days = 2;
    const TestCert made = SelfSignedCert(opts);
    WriteFile(f.Cert, made.CertPEM);
    WriteFile(f.Key, made.KeyPEM);
  } catch (const std::exception&) {
    return {};
  }
  return f;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The result is 0 when
  // either call fails, and nothing reserves the port once fd is closed.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

RunResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds limit) {
  RunResult res;
  std::string err;
  // The path found is passed apart from argv, so argv[0] stays as the caller wrote it. An empty
  // argv throws from at().
  auto proc = Process::Spawn(lookPath(argv.at(0)), argv, CleanEnv(env), &err);
  if (!proc) {
    // A command that could not be spawned keeps Exit at -1 and reports the reason where its error
    // output would be.
    res.Stderr = err;
    return res;
  }
  std::optional<int> st = proc->Wait(limit);
  if (!st) {
    proc->Signal(SIGKILL);
    // This status is dropped on purpose of the contract: st stays empty, so a command killed for
    // taking too long gives -1 and not a signal status. Output is fetched afterwards and still
    // holds what it wrote before.
    proc->Wait(5s);
  }
  res.Exit = st.value_or(-1);
  res.Stdout = proc->Stdout();
  res.Stderr = proc->Stderr();
  return res;
}

std::unique_ptr<Proxy> Proxy::Start(const Options& opts, std::string* err) {
  const std::string bin = ProxyBin();
  if (bin.empty()) {
    *err = "KELP_PROXY_BIN is not set";
    return nullptr;
  }
  std::unique_ptr<Proxy> p(new Proxy());
  p->opts_ = opts;
  CertFiles cert = MakeCert(p->dir_.Path());
  if (cert.Cert.empty()) {
    *err = "could not make a certificate";
    return nullptr;
  }
  p->port_ = opts.Port != 0 ? opts.Port : FreePort();
  std::vector<std::string> argv = {bin,       "-listen",     p->Addr(),     "-cert",   cert.Cert,
                                   "-key",    cert.Key,      "-user",       opts.User, "-pass",
                                   opts.Pass, "-allow-cidr", opts.AllowCIDR};
  argv.insert(argv.end(), opts.Args.begin(), opts.Args.end());
  // The child inherits the spawning thread's CPU set; this thread gets its own back.
  cpu_set_t saved;
  CPU_ZERO(&saved);
  bool pinned = false;
  if (opts.OneCore && sched_getaffinity(0, sizeof saved, &saved) == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  if (!opts.Wrap.empty()) argv.insert(argv.begin(), opts.Wrap.begin(), opts.Wrap.end());
  p->proc_ = Process::Spawn(argv.front(), argv, CleanEnv(opts.Env), err);
  if (pinned) sched_setaffinity(0, sizeof saved, &saved);
  if (opts.OneCore && !pinned) {
    *err = "could not confine the proxy to one CPU";
    return nullptr;
  }
  if (!p->proc_) return nullptr;

  for (int i = 0; i < 100; ++i) {
    std::string dial_err;
    if (TLSClient::Dial(p->port_, {"http/1.1"}, &dial_err, 2s)) return p;
    if (std::optional<int> st = p->proc_->Wait(0ms)) {
      *err = "kelp-proxy exited with " + std::to_string(*st) + ": " + p->Stderr();
      return nullptr;
    }
    std::this_thread::sleep_for(50ms);
  }
  *err = "kelp-proxy did not accept TLS within 5 s: " + p->Stderr();
  return nullptr;
}

std::string Proxy::AuthLine() const {
  return "Proxy-Authorization: Basic " + Base64(opts_.User + ":" + opts_.Pass) + "\r\n";
}

std::string Proxy::Stderr() const { return proc_ ? proc_->Stderr() : std::string(); }
std::string Proxy::Stdout() const { return proc_ ? proc_->Stdout() : std::string(); }
bool Proxy::WaitForStderr(std::string_view text, std::chrono::milliseconds limit) const {
  return proc_ && proc_->WaitForStderr(text, limit);
}

int Proxy::Stop() {
  if (!proc_) return exit_;
  proc_->Signal(SIGTERM);
  std::optional<int> st = proc_->Wait(10s);
  if (!st) {
    proc_->Signal(SIGKILL);
    proc_->Wait(5s);
  }
  // If SIGTERM was not enough, st is still empty here and the result is -1, even though the killed
  // child has been waited for.
  exit_ = st.value_or(-1);
  return exit_;
}

void Proxy::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  exit_ = proc_->Wait(5s).value_or(-1);
}

std::unique_ptr<TLSClient> TLSClient::Dial(int port, const std::vector<std::string>& alpn,
                                           std::string* err, std::chrono::milliseconds timeout) {
  // Owned from the first line, so each early return closes the socket and frees what OpenSSL
  // objects exist through the destructor.
  std::unique_ptr<TLSClient> c(new TLSClient());
  c->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Splits milliseconds into the two timeval fields: 1500 ms becomes 1 s and 500000 us. A timeout
  // of 0 would mean waiting without limit.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *err = std::string("connect: ") + std::strerror(errno);
    return nullptr;
  }
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  // A peer that closes without close_notify reads as a plain end of stream.
  SSL_CTX_set_options(c->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  c->ssl_ = SSL_new(c->ctx_);
  if (!alpn.empty()) {
    std::string wire;
    for (const std::string& p : alpn) {
      // ALPN on the wire is a list of names, each after one length byte: "http/1.1" becomes the
      // byte 8 and its 8 characters. A name must therefore have 1 to 255 bytes.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(c->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(c->ssl_, c->fd_);
  if (SSL_connect(c->ssl_) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    *err = std::string("handshake: ") + buf;
    // The error queue belongs to the thread, not the connection; entries left in it could distort
    // SSL_get_error on a later call.
    ERR_clear_error();
    return nullptr;
  }
  return c;
}

TLSClient::~TLSClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd does not hand over the descriptor, so it is closed here, after the SSL object that
  // used it is gone.
  if (fd_ >= 0) close(fd_);
}

std::string TLSClient::ALPN() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// After false, part of bytes may already have gone out, so the message cannot simply be sent again
// on this connection.
bool TLSClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) {
      ERR_clear_error();
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

bool TLSClient::fill() {
  // Sticky, so after one timeout later calls return at once and do not wait out the timeout again.
  if (eof_) return false;
  char buf[16384];
  size_t n = 0;
  if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
    eof_ = true;  // end of stream, reset or timeout: nothing more will be read
    ERR_clear_error();
    return false;
  }
  buf_.append(buf, n);
  return true;
}

std::string TLSClient::ReadAll() {
  while (fill()) {
  }
  // Also hands out bytes left over from an earlier ReadResponse, and leaves the buffer empty.
  return std::exchange(buf_, {});
}

bool TLSClient::CloseNotify() {
  return SSL_shutdown(ssl_) >= 0 && ::shutdown(fd_, SHUT_WR) == 0;
}

bool TLSClient::GotCloseNotify() const {
  return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

bool TLSClient::ClosedByPeer() {
  // Unreturned bytes give false without touching the socket: the caller has not yet consumed what
  // the server sent.
  if (!buf_.empty()) return false;
  char c;
  size_t n = 0;
  int rc = SSL_read_ex(ssl_, &c, 1, &n);
  if (rc == 1) {
    // The probe took a real byte off the stream; putting it back in the buffer keeps the next
    // ReadResponse complete.
    buf_.push_back(c);
    return false;
  }
  // Must run before the queue is cleared, since it inspects the queue to classify the failure.
  int e = SSL_get_error(ssl_, rc);
  ERR_clear_error();
  eof_ = true;
  // End of stream or reset; a timeout shows as a wanted read.
  return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL;
}

std::string TLSClient::ReadResponse(bool head_request) {
  Framer f{[this] { return fill(); }, &buf_};
  size_t head_end = 0;
  if (!f.haveHead(&head_end)) return {};
  // A view into buf_, valid only until more bytes are read. te and cl are copies and outlive it.
  std::string_view head(buf_.data(), head_end);
  int status = 0;
  // In "HTTP/1.1 200 OK" the three digits start at offset 9.
  if (head.size() > 12) status = std::atoi(std::string(head.substr(9, 3)).c_str());
  size_t end = head_end;
  std::string te, cl;
  // These answers end with the header block whatever their fields say; a HEAD answer may carry a
  // Content-Length for a body that does not follow, and waiting for it would run into the timeout.
  bool no_body = head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
  if (no_body) {
  } else if (fieldValue(head, "Transfer-Encoding", &te) && lower(te) == "chunked") {
    // Only the end is wanted, as the answer is returned with its chunk framing intact. An
    // incomplete answer returns empty but leaves its bytes visible in Pending().
    if (!f.chunked(head_end, &end, nullptr)) return {};
  } else if (fieldValue(head, "Content-Length", &cl)) {
    end = head_end + std::strtoull(cl.c_str(), nullptr, 10);
    if (!f.have(end)) return {};
  } else {
    while (fill()) {
    }
    end = buf_.size();
  }
  // Bytes past end stay for the next call, such as the final answer arriving together with a 100.
  std::string out = buf_.substr(0, end);
  buf_.erase(0, end);
  return out;
}

Origin::Origin(Script script) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(listen_fd_, 64) == 0 &&
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  // Started in the body, when all members exist and the socket is already listening, so clients
  // can connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Origin::~Origin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (int fd : conn_fds_) {
      // Shutdown wakes a thread blocked on the connection but keeps the descriptor number taken
      // while that thread may still use it.
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  // Joined without holding mu_, because the threads need that lock to see stop_ and to finish.
  acceptor_.join();
  // No new connection threads after the acceptor has ended.
  for (std::thread& t : conns_) t.join();
  for (int fd : conn_fds_) {
    // Connections closed by their own thread are marked -1; closing such a number again could hit
    // an unrelated descriptor that reused it.
    if (fd >= 0) close(fd);
  }
  close(listen_fd_);
}

void Origin::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    // The short wait gives the loop a regular look at stop_ while no client connects.
    if (waitReadable(listen_fd_, 50ms) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock that registers the connection: otherwise one accepted after the
    // destructor had walked conn_fds_ would miss its shutdown.
    if (stop_) {
      close(fd);
      return;
    }
    ++connections_;
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void Origin::serve(int fd) {
  std::string peer;
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  char text[INET_ADDRSTRLEN] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&from), &from_len) == 0 &&
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr) {
    peer = text;
  }
  std::string buf;
  auto more = [&]() -> bool {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return false;
      }
      int r = waitReadable(fd, 50ms);
      if (r < 0) return false;
      // A quiet connection only loops to look at stop_ again; there is no idle limit.
      if (r == 0) continue;
      char tmp[16384];
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  };
  Framer f{more, &buf};
  for (;;) {
    size_t head_end = 0;
    if (!f.haveHead(&head_end)) break;
    Received req;
    req.Peer = peer;
    req.Head = buf.substr(0, head_end);
    size_t end = head_end;
    std::string te, cl;
    // Unlike an answer, a request with neither field has no body, so end stays at the header
    // block.
    if (fieldValue(req.Head, "Transfer-Encoding", &te) && lower(te) == "chunked") {
      if (!f.chunked(head_end, &end, &req.Body)) break;
    } else if (fieldValue(req.Head, "Content-Length", &cl)) {
      end = head_end + std::strtoull(cl.c_str(), nullptr, 10);
      if (!f.have(end)) break;
      req.Body = buf.substr(head_end, end - head_end);
    }
    // Raw keeps the chunk framing that Body has lost. Erasing only this request leaves a pipelined
    // one for the next round.
    req.Raw = buf.substr(0, end);
    buf.erase(0, end);
    // Called without the lock, so a script may itself call Requests(). Scripts on different
    // connections can run at the same time and must guard state they share.
    Reply reply = script_(req);
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Recorded before the delay and the send, so a client that has its reply finds the request
      // listed, and WaitRequests can return while the reply is still held back.
      requests_.push_back(req);
      cv_.notify_all();
      // Waiting releases the lock. Notifications for other requests do not cut the delay short,
      // since the predicate looks only at stop_; true means shutdown, and the reply is skipped.
      if (reply.Delay.count() > 0 && cv_.wait_for(lock, reply.Delay, [this] { return stop_; })) {
        break;
      }
    }
    if (!sendAll(fd, reply.Bytes) || reply.Close) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Closing and marking happen under one lock, so the destructor cannot shut down a number that
  // has been reused meanwhile.
  for (int& c : conn_fds_) {
    if (c == fd) {
      close(fd);
      c = -1;
    }
  }
}

std::vector<Received> Origin::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int Origin::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool Origin::WaitRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before the first wait, so requests that came earlier count and more
  // than n also satisfies it.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::string LogMessage(const std::string& text) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (text.size() < 20 || !std::regex_match(text.substr(0, 20), stamp)) return "<no log line>";
  return text.substr(20);
}

std::string MaskDate(std::string answer) {
  size_t head_end = answer.find("\r\n\r\n");
  size_t pos = 0;
  while ((pos = answer.find("\r\nDate: ", pos)) != std::string::npos && pos < head_end) {
    size_t start = pos + 8;
    size_t end = answer.find("\r\n", start);
    answer.replace(start, end - start, "X");
    // The replacement moves the end of the header block: a 29-character date shrunk to "X" brings
    // it 28 bytes forward. With the old value, a match early in the body could pass for a field.
    head_end = answer.find("\r\n\r\n");
    pos = start;
  }
  return answer;
}

std::string BodyOf(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

std::string Dechunk(std::string_view s) {
  std::string out;
  for (;;) {
    size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return "<bad>";
    size_t n = std::strtoul(std::string(s.substr(0, eol)).c_str(), nullptr, 16);
    s.remove_prefix(eol + 2);
    // After the zero chunk exactly one CRLF must remain, so trailers or surplus bytes count as
    // broken. "3\r\nabc\r\n0\r\n\r\n" gives "abc".
    if (n == 0) return s == "\r\n" ? out : "<bad>";
    if (s.size() < n + 2 || s.substr(n, 2) != "\r\n") return "<bad>";
    out.append(s.substr(0, n));
    s.remove_prefix(n + 2);
  }
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into the neighbouring ones. "Man"
    // becomes "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==" ("M" to "TQ=="), two give three and "=" ("Ma" to
  // "TWE="). When the length is a multiple of three, or zero, neither branch runs.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace kelp::e2e
