// tls_hold: opens many TLS connections, sends one HTTP/1.1 keep-alive request on each, reads the
// answer, then holds every connection idle so that the server's memory per idle connection can be
// read. Prints a "HELD ..." line once all are open, then waits for SIGTERM/SIGINT or the hold
// limit, checks how many are still open and prints one "RESULT key=value ..." line.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;
  int Count = 10000;
  int Threads = 4;
  double HoldSeconds = 60;
  std::string Target = "/";
  std::string HostHeader;
  std::vector<std::string> Headers;
};

// One slot per connection. Fd -1 and a null Ssl mark a slot that was not opened; a failed attempt
// may leave either field set, and main's last loop releases whatever is there.
struct Held {
  int Fd = -1;
  SSL* Ssl = nullptr;
};

// Set by the signal handler and by workers after too many failures. Workers test it before each
// new connection, and the hold loop in main polls it.
std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

void usage() {
  std::fprintf(
      stderr,
      "usage: tls_hold -p PORT [-h HOST] [-n COUNT] [-t THREADS] [--hold SECONDS]\n"
      "                [--target URL_OR_PATH] [--host HOST_HEADER] [-H 'Name: value']...\n");
  std::exit(2);
}

// Reads one answer framed by Content-Length; false on any failure.
bool readAnswer(SSL* ssl, std::string& err) {
  std::string buf;
  char tmp[16384];
  size_t head_end = std::string::npos;
  // The header may arrive split over several reads, so the whole buffer is searched again after
  // each one. The buffer may then also hold the first part of the body.
  while (head_end == std::string::npos) {
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) {
      err = "read of answer header failed";
      return false;
    }
    buf.append(tmp, static_cast<size_t>(n));
    head_end = buf.find("\r\n\r\n");
    if (buf.size() > 1 << 20) {
      err = "answer header too long";
      return false;
    }
  }
  if (buf.compare(0, 12, "HTTP/1.1 200") != 0) {
    err = "answer is not 200: " + buf.substr(0, buf.find("\r\n"));
    return false;
  }
  // Lower-casing the header lets the search below match the name in any letter case. The "\r\n" in
  // the search text ties the match to the start of a line, so "X-Content-Length:" does not match.
  std::string head = buf.substr(0, head_end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto cl = head.find("\r\ncontent-length:");
  if (cl == std::string::npos) {
    err = "answer has no Content-Length";
    return false;
  }
  // 17 is the length of "\r\ncontent-length:"; strtoull skips the space after it and stops at the
  // line end.
  size_t want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  // Body bytes that came with the header count first. For "HTTP/1.1 200 OK\r\nContent-Length:
  // 2\r\n\r\nok", head_end is 34 and the buffer holds 40 bytes, so have is 40 - 34 - 4 = 2 and no
  // further read is made.
  size_t have = buf.size() - head_end - 4;
  while (have < want) {
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) {
      err = "read of answer body failed";
      return false;
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

// Works directly on the caller's slot and does not clean up on failure, so the descriptor and SSL
// object stay in h until main frees them.
bool openOne(const Options& o, SSL_CTX* ctx, const std::string& request, Held& h,
             std::string& err) {
  if (!bench::connectTcp(o.Host, o.Port, h.Fd, err)) return false;
  h.Ssl = SSL_new(ctx);
  SSL_set_fd(h.Ssl, h.Fd);
  if (SSL_connect(h.Ssl) != 1) {
    err = "TLS handshake failed";
    return false;
  }
  if (SSL_write(h.Ssl, request.data(), static_cast<int>(request.size())) !=
      static_cast<int>(request.size())) {
    err = "write of request failed";
    return false;
  }
  return readAnswer(h.Ssl, err);
}

// A connection counts as open when a non-blocking peek finds neither data nor end of stream.
bool stillOpen(const Held& h) {
  if (h.Fd < 0) return false;
  char c;
  // Peeks at the raw socket, below TLS, so nothing is consumed. A result of 0 means the peer
  // closed; a waiting byte, such as part of a TLS close alert, also counts as not open.
  ssize_t n = recv(h.Fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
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
    else if (a == "-n")
      o.Count = std::atoi(next().c_str());
    else if (a == "-t")
      o.Threads = std::atoi(next().c_str());
    else if (a == "--hold")
      o.HoldSeconds = std::atof(next().c_str());
    else if (a == "--target")
      o.Target = next();
    else if (a == "--host")
      o.HostHeader = next();
    else if (a == "-H")
      o.Headers.push_back(next());
    else
      usage();
  }
  if (o.Port <= 0 || o.Count <= 0 || o.Threads <= 0) usage();
  if (o.HostHeader.empty()) o.HostHeader = o.Host + ":" + std::to_string(o.Port);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  // Without this, writing to a connection the server has closed would kill the process instead of
  // making the write fail.
  signal(SIGPIPE, SIG_IGN);

  const std::string request = bench::getRequestHead(o.Target, o.HostHeader, o.Headers) + "\r\n";

  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX* ctx = bench::newClientCtx(kAlpn, sizeof kAlpn);

  // Sized once and not resized while workers run. Each index goes to one worker, so threads write
  // to separate elements and need no lock.
  std::vector<Held> held(static_cast<size_t>(o.Count));
  std::atomic<int> next_index{0}, failed{0};
  std::atomic<bool> reported{false};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < o.Threads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        int i = next_index++;
        if (i >= o.Count || g_stop) return;
        std::string err;
        if (!openOne(o, ctx, request, held[static_cast<size_t>(i)], err)) {
          ++failed;
          // exchange returns the previous value, so just the first failure is printed, whichever
          // thread meets it.
          if (!reported.exchange(true))
            std::fprintf(stderr, "tls_hold: connection %d: %s\n", i, err.c_str());
          // Stop early on a broken server rather than hammering it.
          if (failed > 100) g_stop = true;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  double open_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int opened = o.Count - failed;
  int alive_now = 0;
  for (const Held& h : held)
    if (h.Ssl && stillOpen(h)) ++alive_now;
  std::printf("HELD opened=%d failed=%d alive=%d open_seconds=%.1f\n", opened, failed.load(),
              alive_now, open_secs);
  // Flushed at once, because a script reading this through a pipe needs the line while the process
  // is still holding.
  std::fflush(stdout);

  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(o.HoldSeconds));
  while (!g_stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  int alive = 0;
  for (const Held& h : held)
    if (h.Ssl && stillOpen(h)) ++alive;
  std::printf("RESULT opened=%d failed=%d alive=%d open_seconds=%.1f\n", opened, failed.load(),
              alive, open_secs);
  std::fflush(stdout);
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // needs its own close.
  for (Held& h : held) {
    if (h.Ssl) SSL_free(h.Ssl);
    if (h.Fd >= 0) close(h.Fd);
  }
  SSL_CTX_free(ctx);
  return failed == 0 && alive == opened ? 0 : 1;
}
