#pragma once

// Shared pieces of the end-to-end tests: a certificate in a temp dir, the built binary on a free
// loopback port, a raw TLS client, a scripted origin on 127.0.0.1, and running a command.

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/process.h"

namespace kelp::e2e {

using namespace std::chrono_literals;

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct CertFiles {
  std::string Cert;
  std::string Key;
};

// Writes a self-signed EC P-256 certificate for 127.0.0.1, ::1 and localhost and its key into
// dir. Empty paths when that failed.
CertFiles MakeCert(const std::string& dir);

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// Outcome of a finished command.
struct RunResult {
  int Exit = -1;  // exit status, 128 + n after signal n; -1 when it did not end in time
  std::string Stdout;
  std::string Stderr;
};

// Runs argv (argv[0] looked up in PATH) with extra "NAME=value" entries added to the
// environment; kills it when it is not done within limit.
RunResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     std::chrono::milliseconds limit = 30s);

// The built binary (KELP_PROXY_BIN) serving on 127.0.0.1:Port() with a fresh certificate.
class Proxy {
 public:
  struct Options {
    std::string User = "op";
    std::string Pass = "e2e-secret";
    std::string AllowCIDR = "127.0.0.0/8";
    std::vector<std::string> Args;  // further options, e.g. {"-timeout", "1s"}
    std::vector<std::string> Env;   // further "NAME=value" entries
    // Confined to one CPU from the start, as under taskset: the proxy then runs one io
    // thread.
    bool OneCore = false;
    // Listen on this loopback port (a restarted instance keeps its address); 0: a free one.
    int Port = 0;
    // A command that runs the binary, its arguments following: {"/bin/sh", "-c", "...", "sh"}.
    std::vector<std::string> Wrap;
  };

  // Starts the binary and waits until a TLS handshake succeeds (at most 100 x 50 ms).
  // Returns nullptr and fills *err when it does not come up.
  static std::unique_ptr<Proxy> Start(const Options& opts, std::string* err);
  static std::unique_ptr<Proxy> Start(std::string* err) { return Start(Options{}, err); }
  ~Proxy() = default;  // the child is killed if Stop was not called

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const Options& Opts() const { return opts_; }
  // "Proxy-Authorization: Basic ...\r\n" with the configured user and password.
  std::string AuthLine() const;
  // Everything the child wrote to standard error (output) so far.
  std::string Stderr() const;
  std::string Stdout() const;
  // Waits until text appears in standard error; false when limit passed first.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds limit) const;

  // Sends SIGTERM and waits at most 10 s; the exit status (128 + n after signal n), or -1
  // when it did not end in time (then it is killed).
  int Stop();
  // Sends sig without waiting, e.g. to look at the process while it stops.
  bool Signal(int sig) { return proc_ != nullptr && proc_->Signal(sig); }
  // Ends it at once with SIGKILL, as a crash would, and reaps it.
  void Kill();

 private:
  Proxy() = default;

  Options opts_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
  int exit_ = -1;
};

// A blocking TLS client connection to 127.0.0.1 for exact bytes. Reads and writes give up
// after the timeout given to Dial.
class TLSClient {
 public:
  // Connects and completes the handshake offering alpn (none when empty).
  static std::unique_ptr<TLSClient> Dial(int port, const std::vector<std::string>& alpn,
                                         std::string* err, std::chrono::milliseconds timeout = 15s);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // The protocol the server chose; empty when none.
  std::string ALPN() const;
  bool Send(std::string_view bytes);
  // Reads until the server closes the connection (or the timeout); what arrived.
  std::string ReadAll();
  // Reads one HTTP/1.x answer (header, then body by its framing: Content-Length, chunked, or
  // until close). A 1xx answer is returned on its own. Empty when nothing complete arrived.
  std::string ReadResponse(bool head_request = false);
  // True when the server closed the connection (a read returns end of stream) before timeout.
  bool ClosedByPeer();
  // Ends the client's sending side as a polite client leaves: close_notify, then a TCP
  // half-close.
  bool CloseNotify();
  // True once the server ended its sending side with close_notify, not just a TCP close.
  bool GotCloseNotify() const;
  // Bytes received but not yet returned by ReadResponse.
  const std::string& Pending() const { return buf_; }

 private:
  TLSClient() = default;
  bool fill();  // reads more into buf_; false at end of stream, error or timeout

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool eof_ = false;
};

// One request as the origin received it.
struct Received {
  std::string Head;  // request line and fields, up to and including the empty line
  std::string Body;  // decoded body (chunks joined)
  std::string Raw;   // every byte of the request as it arrived
  std::string Peer;  // the connection's source address, e.g. "127.0.0.2"
};

// A scripted destination on 127.0.0.1 port 0. Each connection is served in its own thread:
// read one request (header, body by Content-Length or chunked), record it, send the reply,
// and go on with the next request on the same connection unless the reply says to close.
class Origin {
 public:
  struct Reply {
    std::string Bytes;                   // sent as is
    bool Close = false;                  // close the connection after sending
    std::chrono::milliseconds Delay{0};  // wait before sending
  };
  using Script = std::function<Reply(const Received&)>;

  explicit Origin(Script script);
  // Always answers with these bytes.
  explicit Origin(std::string reply)
      : Origin([r = std::move(reply)](const Received&) { return Reply{r}; }) {}
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Received> Requests() const;
  int Connections() const;
  // Waits until n requests have arrived (at most limit); false on timeout.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = 10s) const;

 private:
  void acceptLoop();
  void serve(int fd);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conns_;
  int connections_ = 0;
  bool stop_ = false;
};

// Replaces the value of every "Date" field of an HTTP answer by "X" so it compares as bytes.
std::string MaskDate(std::string answer);

// A log line's message after its "YYYY/MM/DD HH:MM:SS ", or "<no log line>".
std::string LogMessage(const std::string& text);

// The answer's body after the header block (raw, not de-chunked).
std::string BodyOf(const std::string& answer);

// The data of a chunked body (no trailer fields); "<bad>" when the framing is broken.
std::string Dechunk(std::string_view s);

// Base64 (standard alphabet, padded).
std::string Base64(std::string_view in);

}  // namespace kelp::e2e
