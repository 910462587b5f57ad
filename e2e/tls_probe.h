#pragma once

// A blocking loopback client for handshake-level checks: raw bytes before any TLS, TLS with a
// chosen version range and ALPN list, and waiting for the server to close.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::e2e {

class TLSProbe {
 public:
  struct Options {
    std::vector<std::string> ALPN;  // none when empty
    int MinVersion = 0;             // e.g. TLS1_1_VERSION; 0 for the library's default
    int MaxVersion = 0;
  };

  // A TCP connection to host:port (a loopback literal); reads give up after timeout.
  static std::unique_ptr<TLSProbe> Connect(const std::string& host, int port,
                                           std::chrono::milliseconds timeout);
  ~TLSProbe();
  TLSProbe(const TLSProbe&) = delete;
  TLSProbe& operator=(const TLSProbe&) = delete;

  int fd() const { return fd_; }
  // The client's own port, as the server logs it.
  int LocalPort() const;
  // Bytes on the bare connection.
  bool SendRaw(std::string_view bytes);
  // Bare bytes until the server closes (or the timeout).
  std::string ReadRawAll();
  // Closes the connection at once.
  void Close();
  // Gives later reads their own limit, e.g. a short one to poll.
  void SetReadTimeout(std::chrono::milliseconds timeout);

  // Client handshake; empty on success, else OpenSSL's reason.
  std::string Handshake(const Options& opts);
  std::string ALPN() const;
  bool Send(std::string_view bytes);
  // Exactly n decrypted bytes, or fewer when the connection ends or times out first.
  std::string ReadSome(std::size_t n);
  // Decrypted bytes until close_notify, close or timeout.
  std::string ReadAll();
  // True when the connection ends (TLS close or TCP close) before the timeout.
  bool ClosedByPeer();
  // One read: appends what arrived within the read timeout to *out. False once the connection
  // ended, true when bytes came or the wait passed.
  bool ReadAvailable(std::string* out);
  // Sends close_notify, then closes the connection.
  void Shutdown();

 private:
  TLSProbe() = default;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace kelp::e2e
