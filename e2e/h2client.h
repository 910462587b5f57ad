#pragma once

// A blocking HTTP/2 test client over TLS on loopback: raw bytes where they matter, otherwise an
// nghttp2 client session. Every wait is bounded.

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp::e2e {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

// What the client saw on one stream.
struct H2Stream {
  int Status = 0;            // final status; 0 until it arrived
  std::vector<int> Interim;  // 1xx statuses in order
  H2Fields Headers;          // fields of the final answer, pseudo-fields left out
  std::string Body;
  bool Closed = false;  // the stream is over (answer complete or reset)
  bool Reset = false;   // the server sent RST_STREAM
  uint32_t ResetCode = 0;

  // First value of name (lower case), "" when absent.
  std::string Header(std::string_view name) const;
};

class H2Client {
 public:
  struct Options {
    std::vector<std::string> ALPN = {"h2"};
    int MaxTLSVersion = 0;          // e.g. TLS1_2_VERSION; 0 for the library's ceiling
    std::string Ciphers;            // TLS 1.2 cipher list; empty for the default
    int32_t InitialWindow = 65535;  // the client's stream receive window
    bool AutoWindow = true;         // acknowledge received DATA at once
  };

  // Connects to 127.0.0.1:port and completes the handshake (no certificate check).
  static std::unique_ptr<H2Client> Dial(int port, std::string* err, const Options& opts);
  static std::unique_ptr<H2Client> Dial(int port, std::string* err) {
    return Dial(port, err, Options{});
  }
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  std::string ALPN() const;
  // The local address of the connection as "127.0.0.1:port".
  std::string LocalAddr() const { return local_; }

  // Raw mode, before Start: writes bytes; reads exactly n bytes (fewer at close or timeout).
  bool SendRaw(std::string_view bytes);
  std::string ReadRaw(std::size_t n, std::chrono::milliseconds timeout);
  // True when the server closed the connection within timeout; bytes until then are dropped
  // (in session mode they are processed).
  bool WaitClosed(std::chrono::milliseconds timeout);

  // Session mode: sends the preface and an empty SETTINGS frame.
  bool Start();
  // Opens a stream with these fields (pseudo-fields first). With body the data follows;
  // end ends the stream after it. Returns the stream id (< 0 on failure).
  int32_t Submit(const H2Fields& fields, std::optional<std::string> body = std::nullopt,
                 bool end = true);
  // More request body for a stream opened with end = false.
  void SendData(int32_t id, std::string data, bool end);
  void Reset(int32_t id, uint32_t code);
  // Gives the stream's received bytes back to the server's flow control (AutoWindow off).
  void Consume(int32_t id, std::size_t n);
  // Exchanges frames until pred() holds, the connection ends or timeout; returns pred().
  bool RunUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs until the stream is closed; its state.
  const H2Stream& Await(int32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  H2Stream& Stream(int32_t id) { return streams_[id]; }
  bool GoAway = false;
  uint32_t GoAwayCode = 0;
  int32_t GoAwayLastStream = -1;
  std::string GoAwayDebug;
  bool Closed = false;  // the server ended the connection
  std::vector<std::pair<int32_t, uint32_t>> ServerSettings;

 private:
  H2Client() = default;
  // Waits for readable (or writable) within the deadline; false on timeout.
  bool waitFd(bool write, std::chrono::steady_clock::time_point until);
  // One read into the session; false when closed or timed out.
  bool pumpRead(std::chrono::steady_clock::time_point until);
  bool flush();
  bool writeAll(std::string_view bytes, std::chrono::steady_clock::time_point until);

  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*);

  struct Upload {
    std::string Data;
    bool End = false;
  };

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string local_;
  std::string raw_;  // raw bytes read ahead
  nghttp2_session* session_ = nullptr;
  bool started_ = false;
  std::map<int32_t, H2Stream> streams_;
  std::map<int32_t, Upload> uploads_;
};

}  // namespace kelp::e2e
