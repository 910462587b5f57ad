// h2load_lite: a small HTTP/2 load generator over TLS that, unlike the usual tools, can send an
// absolute ":path" (http://host:port/x) as a forward proxy expects, or a browser-style target.
// One thread, non-blocking sockets and poll(); each connection keeps -m streams in flight for
// -d seconds. Prints a human summary and one "RESULT key=value ..." line for scripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;
  int Conns = 1;
  int Streams = 100;
  double Seconds = 10;
  double Warmup = 0;
  std::string Scheme = "https";
  std::string Authority;  // defaults to host:port
  std::string Path = "/";
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Counters of the measured window; requests finishing during warm-up are not counted.
struct Stats {
  uint64_t Done = 0;
  uint64_t Status2xx = 0;
  uint64_t StatusOther = 0;
  uint64_t Resets = 0;
  uint64_t Bytes = 0;
  uint64_t ConnErrors = 0;
  std::map<int, uint64_t> ByStatus;
  std::vector<uint32_t> LatencyUs;
};

struct Stream {
  Clock::time_point Start;
  int Status = 0;
};

struct Conn;

struct Run {
  Options Opt;
  Stats St;
  bool Measuring = false;
  bool Submitting = true;
  std::vector<nghttp2_nv> Nva;
};

struct Conn {
  Run* R = nullptr;
  int Fd = -1;
  SSL* Ssl = nullptr;
  nghttp2_session* Session = nullptr;
  std::string Out;  // bytes taken from nghttp2, not yet accepted by SSL_write
  size_t OutPos = 0;
  bool Dead = false;
  bool Closing = false;  // the server sent GOAWAY: no new streams
  int InFlight = 0;
  std::map<int32_t, Stream> Streams;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "h2load_lite: %s\n", msg.c_str());
  std::exit(1);
}

std::string sslError() {
  char buf[256];
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

nghttp2_nv makeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

void submitOne(Conn& c) {
  // After a GOAWAY nghttp2 refuses new streams at send time and closes them at once; submitting
  // again from that close would never end.
  if (!nghttp2_session_check_request_allowed(c.Session)) {
    c.Closing = true;
    return;
  }
  int32_t id = nghttp2_submit_request(c.Session, nullptr, c.R->Nva.data(), c.R->Nva.size(), nullptr,
                                      nullptr);
  if (id < 0) {
    c.Dead = true;
    return;
  }
  c.Streams[id] = Stream{Clock::now(), 0};
  ++c.InFlight;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || namelen != 7 || std::memcmp(name, ":status", 7) != 0)
    return 0;
  auto it = c->Streams.find(frame->hd.stream_id);
  if (it != c->Streams.end())
    it->second.Status =
        std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (c->R->Measuring) c->R->St.Bytes += len;
  return 0;
}

int onClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto it = c->Streams.find(id);
  if (it == c->Streams.end()) return 0;
  Stream s = it->second;
  c->Streams.erase(it);
  --c->InFlight;
  Run& r = *c->R;
  if (r.Measuring) {
    if (error_code != NGHTTP2_NO_ERROR) {
      ++r.St.Resets;
    } else {
      ++r.St.Done;
      ++r.St.ByStatus[s.Status];
      if (s.Status >= 200 && s.Status < 300)
        ++r.St.Status2xx;
      else
        ++r.St.StatusOther;
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.Start);
      r.St.LatencyUs.push_back(static_cast<uint32_t>(us.count()));
    }
  }
  if (r.Submitting) submitOne(*c);
  return 0;
}

int tcpConnect(const Options& o) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o.Port));
  if (inet_pton(AF_INET, o.Host.c_str(), &sa.sin_addr) != 1) die("bad IPv4 address " + o.Host);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    die("connect: " + std::string(std::strerror(errno)));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Blocking handshake, then the socket turns non-blocking for the load.
void setupConn(Conn& c, SSL_CTX* ctx) {
  c.Fd = tcpConnect(c.R->Opt);
  c.Ssl = SSL_new(ctx);
  SSL_set_fd(c.Ssl, c.Fd);
  SSL_set_tlsext_host_name(c.Ssl, c.R->Opt.Host.c_str());
  if (SSL_connect(c.Ssl) != 1) die("TLS handshake: " + sslError());
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(c.Ssl, &proto, &len);
  if (len != 2 || std::memcmp(proto, "h2", 2) != 0) die("server did not choose h2 by ALPN");
  fcntl(c.Fd, F_SETFL, fcntl(c.Fd, F_GETFL) | O_NONBLOCK);

  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
  nghttp2_session_client_new(&c.Session, cb, &c);
  nghttp2_session_callbacks_del(cb);
  // Large windows so that flow control never limits a 10 MiB body.
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(c.R->Opt.Streams)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 24},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(c.Session, NGHTTP2_FLAG_NONE, iv, 3);
  nghttp2_session_set_local_window_size(c.Session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
}

// Moves nghttp2's pending output into TLS until TLS would block.
void flush(Conn& c) {
  while (!c.Dead) {
    if (c.OutPos == c.Out.size()) {
      c.Out.clear();
      c.OutPos = 0;
      for (;;) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(c.Session, &data);
        if (n < 0) {
          c.Dead = true;
          return;
        }
        if (n == 0) break;
        c.Out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (c.Out.size() >= 64 * 1024) break;
      }
      if (c.Out.empty()) return;
    }
    int n = SSL_write(c.Ssl, c.Out.data() + c.OutPos, static_cast<int>(c.Out.size() - c.OutPos));
    if (n <= 0) {
      int e = SSL_get_error(c.Ssl, n);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return;
      c.Dead = true;
      return;
    }
    c.OutPos += static_cast<size_t>(n);
  }
}

void readSome(Conn& c) {
  uint8_t buf[65536];
  while (!c.Dead) {
    int n = SSL_read(c.Ssl, buf, sizeof buf);
    if (n <= 0) {
      int e = SSL_get_error(c.Ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      c.Dead = true;
      return;
    }
    if (nghttp2_session_mem_recv(c.Session, buf, static_cast<size_t>(n)) < 0) {
      c.Dead = true;
      return;
    }
  }
}

void usage() {
  std::fprintf(stderr,
               "usage: h2load_lite -p PORT [-h HOST] [-c CONNS] [-m STREAMS] [-d SECONDS] "
               "[-w WARMUP_SECONDS]\n"
               "       [--scheme http|https] [--authority HOST:PORT] [--path PATH_OR_URL] "
               "[-H 'Name: value']...\n"
               "Absolute target for a forward proxy: --scheme http --authority 127.0.0.1:8080 "
               "--path http://127.0.0.1:8080/100\n");
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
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
    else if (a == "-m")
      o.Streams = std::atoi(next().c_str());
    else if (a == "-d")
      o.Seconds = std::atof(next().c_str());
    else if (a == "-w")
      o.Warmup = std::atof(next().c_str());
    else if (a == "--scheme")
      o.Scheme = next();
    else if (a == "--authority")
      o.Authority = next();
    else if (a == "--path")
      o.Path = next();
    else if (a == "-H") {
      std::string h = next();
      auto colon = h.find(':');
      if (colon == std::string::npos || colon == 0) usage();
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // HTTP/2 field names travel in lower case.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      o.Headers.emplace_back(name, value);
    } else
      usage();
  }
  if (o.Port <= 0 || o.Conns <= 0 || o.Streams <= 0 || o.Seconds <= 0) usage();
  if (o.Authority.empty()) o.Authority = o.Host + ":" + std::to_string(o.Port);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Run r;
  r.Opt = parseArgs(argc, argv);
  const Options& o = r.Opt;
  static const std::string kMethod = ":method", kGet = "GET", kScheme = ":scheme",
                           kAuthority = ":authority", kPath = ":path";
  r.Nva.push_back(makeNv(kMethod, kGet));
  r.Nva.push_back(makeNv(kScheme, o.Scheme));
  r.Nva.push_back(makeNv(kAuthority, o.Authority));
  r.Nva.push_back(makeNv(kPath, o.Path));
  for (const auto& [name, value] : o.Headers) r.Nva.push_back(makeNv(name, value));

  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX* ctx = bench::newClientCtx(kAlpn, sizeof kAlpn);

  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < o.Conns; ++i) {
    auto c = std::make_unique<Conn>();
    c->R = &r;
    setupConn(*c, ctx);
    conns.push_back(std::move(c));
  }
  for (auto& c : conns)
    for (int s = 0; s < o.Streams; ++s) submitOne(*c);

  const auto t0 = Clock::now();
  const auto measure_from =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Warmup));
  const auto end = measure_from + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o.Seconds));
  r.Measuring = o.Warmup <= 0;
  std::vector<pollfd> pfds(conns.size());
  for (;;) {
    auto now = Clock::now();
    if (!r.Measuring && now >= measure_from) r.Measuring = true;
    if (now >= end) break;
    size_t alive = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = *conns[i];
      flush(c);
      if (c.Closing && c.InFlight == 0) c.Dead = true;
      pfds[i].fd = c.Dead ? -1 : c.Fd;
      pfds[i].events = POLLIN;
      if (c.OutPos < c.Out.size() || nghttp2_session_want_write(c.Session))
        pfds[i].events |= POLLOUT;
      pfds[i].revents = 0;
      if (!c.Dead) ++alive;
    }
    if (alive == 0) break;
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    if (poll(pfds.data(), pfds.size(), static_cast<int>(std::min<long>(wait_ms, 100))) < 0) {
      if (errno == EINTR) continue;
      die("poll: " + std::string(std::strerror(errno)));
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = *conns[i];
      if (c.Dead) continue;
      if (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) readSome(c);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - measure_from).count();
  r.Submitting = false;
  for (auto& c : conns)
    if (c->Dead) ++r.St.ConnErrors;

  Stats& st = r.St;
  uint32_t p50 = bench::percentile(st.LatencyUs, 50);
  uint32_t p99 = bench::percentile(st.LatencyUs, 99);
  uint32_t pmax =
      st.LatencyUs.empty() ? 0 : *std::max_element(st.LatencyUs.begin(), st.LatencyUs.end());
  std::printf("h2load_lite: %d connection(s) x %d streams, %.2f s, target %s %s\n", o.Conns,
              o.Streams, secs, o.Scheme.c_str(), o.Path.c_str());
  std::printf("  requests %llu (%.0f req/s), 2xx %llu, other %llu, resets %llu, conn errors %llu\n",
              static_cast<unsigned long long>(st.Done), st.Done / secs,
              static_cast<unsigned long long>(st.Status2xx),
              static_cast<unsigned long long>(st.StatusOther),
              static_cast<unsigned long long>(st.Resets),
              static_cast<unsigned long long>(st.ConnErrors));
  for (const auto& [status, n] : st.ByStatus)
    std::printf("  status %d: %llu\n", status, static_cast<unsigned long long>(n));
  std::printf("  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms; body %.2f MiB/s\n", p50 / 1000.0,
              p99 / 1000.0, pmax / 1000.0, st.Bytes / secs / 1048576.0);
  std::printf(
      "RESULT requests=%llu duration_us=%llu bytes=%llu errors=%llu non2xx=%llu p50_us=%u "
      "p99_us=%u\n",
      static_cast<unsigned long long>(st.Done), static_cast<unsigned long long>(secs * 1e6),
      static_cast<unsigned long long>(st.Bytes),
      static_cast<unsigned long long>(st.Resets + st.ConnErrors),
      static_cast<unsigned long long>(st.StatusOther), p50, p99);
  std::fflush(stdout);
  // Streams still in flight are abandoned.
  for (auto& c : conns) {
    nghttp2_session_del(c->Session);
    SSL_free(c->Ssl);
    close(c->Fd);
  }
  SSL_CTX_free(ctx);
  return st.Done > 0 && st.StatusOther == 0 && st.ConnErrors == 0 ? 0 : 1;
}
