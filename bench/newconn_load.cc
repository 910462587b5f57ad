// newconn_load: HTTP/1.1 load with a new connection for every request ("Connection: close"),
// plain or over TLS. Over TLS each connection slot resumes the session of its previous
// connection (as a browser would) unless --no-resume. One thread per slot, blocking I/O; it
// waits for the server to close first, so the server keeps the TIME_WAIT state. With
// --client-closes it sends no "Connection: close" and closes itself once the answer is read:
// the same connections, but a proxy that relays the field no longer passes it to the origin.
// Prints a human summary and one "RESULT key=value ..." line for scripts.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;
  int Conns = 16;
  double Seconds = 10;
  bool Tls = false;
  bool Resume = true;
  bool ClientCloses = false;
  std::string Target = "/";
  std::string HostHeader;
  std::vector<std::string> Headers;
};

struct SlotStats {
  uint64_t Done = 0, Errors = 0, Non2xx = 0, Resumed = 0, Bytes = 0;
  std::vector<uint32_t> LatencyUs;
  std::string FirstError;
};

// One connection: plain socket or TLS over it, with the few calls the exchange needs.
struct Conn {
  int Fd = -1;
  SSL* Ssl = nullptr;
  ~Conn() {
    if (Ssl) SSL_free(Ssl);
    if (Fd >= 0) close(Fd);
  }
  int Read(char* buf, int n) {
    return Ssl ? SSL_read(Ssl, buf, n) : static_cast<int>(recv(Fd, buf, n, 0));
  }
  bool WriteAll(const std::string& s) {
    if (Ssl)
      return SSL_write(Ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(Fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

// The slot's saved session; the callback below replaces it with each new ticket.
struct Slot {
  SSL_SESSION* Session = nullptr;
  bool Resume = true;
};

int onNewSession(SSL* ssl, SSL_SESSION* s) {
  auto* slot = static_cast<Slot*>(SSL_get_app_data(ssl));
  if (!slot || !slot->Resume) return 0;
  if (slot->Session) SSL_SESSION_free(slot->Session);
  slot->Session = s;
  return 1;  // keeps the reference
}

void usage() {
  std::fprintf(stderr,
               "usage: newconn_load -p PORT [-h HOST] [-c CONNS] [-d SECONDS] [--tls] "
               "[--no-resume] [--client-closes]\n"
               "                    [--target URL_OR_PATH] [--host HOST_HEADER] "
               "[-H 'Name: value']...\n");
  std::exit(2);
}

// Performs one exchange on a fresh connection; returns false with a reason on failure.
bool exchange(const Options& o, SSL_CTX* ctx, const std::string& request, Slot& slot, SlotStats& st,
              int& status, std::string& err) {
  Conn c;
  if (!bench::connectTcp(o.Host, o.Port, c.Fd, err)) return false;
  if (o.Tls) {
    c.Ssl = SSL_new(ctx);
    SSL_set_fd(c.Ssl, c.Fd);
    SSL_set_app_data(c.Ssl, &slot);
    if (slot.Session) SSL_set_session(c.Ssl, slot.Session);
    if (SSL_connect(c.Ssl) != 1) {
      err = "TLS handshake failed";
      ERR_clear_error();
      return false;
    }
    if (SSL_session_reused(c.Ssl)) ++st.Resumed;
  }
  if (!c.WriteAll(request)) {
    err = "write of request failed";
    return false;
  }
  std::string buf;
  char tmp[16384];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    int n = c.Read(tmp, sizeof tmp);
    if (n <= 0) {
      err = "read of answer header failed";
      return false;
    }
    buf.append(tmp, static_cast<size_t>(n));
    head_end = buf.find("\r\n\r\n");
  }
  status = buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
  std::string head = buf.substr(0, head_end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto cl = head.find("\r\ncontent-length:");
  size_t have = buf.size() - head_end - 4;
  bool until_eof = cl == std::string::npos;
  size_t want = until_eof ? SIZE_MAX : std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  while (have < want) {
    int n = c.Read(tmp, sizeof tmp);
    if (n <= 0) {
      if (until_eof) break;
      err = "read of answer body failed";
      return false;
    }
    have += static_cast<size_t>(n);
  }
  st.Bytes += have;
  // The server closes after a "Connection: close" answer; wait for that before closing.
  if (!until_eof && !o.ClientCloses)
    while (c.Read(tmp, sizeof tmp) > 0) {
    }
  // Freeing a TLS connection that never shut down marks its session as not resumable.
  if (c.Ssl) SSL_set_shutdown(c.Ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-h")
      o.Host = next();
    else if (a == "-p")
      o.Port = std::atoi(next().c_str());
    else if (a == "-c")
      o.Conns = std::atoi(next().c_str());
    else if (a == "-d")
      o.Seconds = std::atof(next().c_str());
    else if (a == "--tls")
      o.Tls = true;
    else if (a == "--no-resume")
      o.Resume = false;
    else if (a == "--client-closes")
      o.ClientCloses = true;
    else if (a == "--target")
      o.Target = next();
    else if (a == "--host")
      o.HostHeader = next();
    else if (a == "-H")
      o.Headers.push_back(next());
    else
      usage();
  }
  if (o.Port <= 0 || o.Conns <= 0 || o.Seconds <= 0) usage();
  if (o.HostHeader.empty()) o.HostHeader = o.Host + ":" + std::to_string(o.Port);
  signal(SIGPIPE, SIG_IGN);

  const std::string request = bench::getRequestHead(o.Target, o.HostHeader, o.Headers) +
                              (o.ClientCloses ? "\r\n" : "Connection: close\r\n\r\n");

  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX* ctx = bench::newClientCtx(kAlpn, sizeof kAlpn);
  // TLS 1.3 tickets arrive after the handshake; the callback hands each to its slot.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);

  std::vector<SlotStats> stats(static_cast<size_t>(o.Conns));
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < o.Conns; ++t) {
    workers.emplace_back([&, t] {
      SlotStats& st = stats[static_cast<size_t>(t)];
      Slot slot;
      slot.Resume = o.Resume;
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        int status = 0;
        std::string err;
        if (!exchange(o, ctx, request, slot, st, status, err)) {
          ++st.Errors;
          if (st.FirstError.empty()) st.FirstError = err;
          // A refused or broken server must not turn this into a busy loop.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        auto t1 = Clock::now();
        if (t1 > end) break;
        ++st.Done;
        if (status < 200 || status >= 300) ++st.Non2xx;
        st.LatencyUs.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
      if (slot.Session) SSL_SESSION_free(slot.Session);
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  SlotStats all;
  for (SlotStats& st : stats) {
    all.Done += st.Done;
    all.Errors += st.Errors;
    all.Non2xx += st.Non2xx;
    all.Resumed += st.Resumed;
    all.Bytes += st.Bytes;
    all.LatencyUs.insert(all.LatencyUs.end(), st.LatencyUs.begin(), st.LatencyUs.end());
    if (all.FirstError.empty()) all.FirstError = st.FirstError;
  }
  uint32_t p50 = bench::percentile(all.LatencyUs, 50);
  uint32_t p99 = bench::percentile(all.LatencyUs, 99);
  std::printf("newconn_load: %d slot(s), %.2f s, %s, target %s\n", o.Conns, secs,
              o.Tls ? (o.Resume ? "TLS with resumption" : "TLS, full handshakes") : "plain TCP",
              o.Target.c_str());
  std::printf("  requests %llu (%.0f req/s), non-2xx %llu, errors %llu, TLS resumed %llu\n",
              static_cast<unsigned long long>(all.Done), all.Done / secs,
              static_cast<unsigned long long>(all.Non2xx),
              static_cast<unsigned long long>(all.Errors),
              static_cast<unsigned long long>(all.Resumed));
  if (!all.FirstError.empty()) std::printf("  first error: %s\n", all.FirstError.c_str());
  std::printf("  latency p50 %.2f ms, p99 %.2f ms\n", p50 / 1000.0, p99 / 1000.0);
  std::printf(
      "RESULT requests=%llu duration_us=%llu bytes=%llu errors=%llu non2xx=%llu p50_us=%u "
      "p99_us=%u resumed=%llu\n",
      static_cast<unsigned long long>(all.Done), static_cast<unsigned long long>(secs * 1e6),
      static_cast<unsigned long long>(all.Bytes), static_cast<unsigned long long>(all.Errors),
      static_cast<unsigned long long>(all.Non2xx), p50, p99,
      static_cast<unsigned long long>(all.Resumed));
  SSL_CTX_free(ctx);
  return all.Done > 0 && all.Errors == 0 && all.Non2xx == 0 ? 0 : 1;
}
