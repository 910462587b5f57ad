// An HTTP/2 connection fed by a client: the bytes after the connection preface go through
// TLS over a socketpair into http2::ServeConn, its nghttp2 callbacks and stream handling, with
// a stub handler that reads bodies, answers, and checks that each request relays cleanly.
// The client side is a plain OpenSSL client on the other end, driven from this thread between
// polls of the server's io_context: the input is written, the server runs until it has
// nothing left to do, then the client ends its side and the server must wind down with no
// work left behind.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "asio.hpp"
#include "fuzz/fuzz.h"
#include "fuzz/relay.h"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/http2/conn.h"
#include "platform/tls/context.h"
#include "platform/tls/keypair.h"
#include "platform/tls/stream.h"
#include "platform/util/async.h"

namespace kelp::fuzz {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A self-signed P-256 certificate and its key, as PEM texts.
std::pair<std::string, std::string> makeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string keytext =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, keytext};
}

struct Tls {
  std::shared_ptr<asio::ssl::context> Server;
  SSL_CTX* Client = nullptr;
  SSL_SESSION* Session = nullptr;  // resumed by every connection after the first
};

Tls& tlsSetup() {
  static Tls t = [] {
    Tls t;
    auto [cert, key] = makeCert();
    auto pair = tls::X509KeyPair(cert, key);
    FUZZ_CHECK(pair.Ok(), "test certificate loads");
    auto ctx = tls::NewServerContext(*pair);
    FUZZ_CHECK(ctx.Ok(), "server context builds");
    t.Server = *ctx;
    // Stateless tickets still resume; a session cache that grows with every run would make
    // each run look like a leak and send it through the leak check.
    SSL_CTX_set_session_cache_mode(t.Server->native_handle(), SSL_SESS_CACHE_OFF);
    t.Client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(t.Client, SSL_VERIFY_NONE, nullptr);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(t.Client, kAlpn, sizeof kAlpn);
    SSL_CTX_set_session_cache_mode(t.Client, SSL_SESS_CACHE_OFF);
    return t;
  }();
  return t;
}

class StubCtl final : public http::ConnControl {
 public:
  const std::string& RemoteAddr() const override { return addr_; }
  void SetState(http::ConnState) override {}
  bool ShuttingDown() const override { return false; }
  void OnShutdown(std::function<void()> fn) override { on_shutdown_ = std::move(fn); }

 private:
  std::string addr_ = "127.0.0.1:40000";
  std::function<void()> on_shutdown_;
};

// Reads bodies or leaves them, answers small or large, as the request asks.
class StubHandler final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    CheckRelay(r.Method, r.Target, r.Headers);
    FUZZ_CHECK(r.ContentLength >= -1, "a declared length or -1");
    bool faulted = false;
    try {
      std::size_t got = 0;
      if (r.Method == "POST" || r.Method == "PUT") {
        char buf[4096];
        while (true) {
          auto [ec, n] = co_await r.Body->Read(asio::buffer(buf));
          got += n;
          if (ec) break;
          FUZZ_CHECK(n > 0, "a read without error gives bytes");
        }
        if (r.ContentLength >= 0)
          FUZZ_CHECK(got <= static_cast<std::size_t>(r.ContentLength),
                     "no more body than declared");
      } else if (r.Method == "DELETE") {
        r.Body->Close();
      }
      w.header().Set("Content-Type", "text/plain");
      w.header().Set("X-Echo", r.Headers.Get("X-Echo"));
      const std::string status = r.Headers.Get("X-Status");
      const int code = status.size() == 3 ? std::atoi(status.c_str()) : 200;
      if (code < 100 || code > 999) {
        // A handler's fault: WriteHeader throws, and the stream is reset.
        faulted = true;
        w.WriteHeader(code);
        FUZZ_CHECK(false, "WriteHeader throws for a status outside 100..999");
      }
      w.WriteHeader(code);
      std::string body = r.Target.Path.find("big") != std::string::npos
                             ? std::string(200000, 'b')
                             : "got " + std::to_string(got) + "\n";
      co_await w.Write(asio::buffer(body));
    } catch (const std::invalid_argument&) {
      FUZZ_CHECK(faulted, "no exception from a stream's reader or writer");
      throw;
    } catch (...) {
      FUZZ_CHECK(false, "no exception from a stream's reader or writer");
    }
  }
};

// One connection over a socketpair; the client end is driven by hand.
class Session {
 public:
  explicit Session(Tls& t) : tls_(t) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "socketpair");
    client_fd_ = fds[1];
    server_fd_ = fds[0];
    ssl_ = SSL_new(t.Client);
    SSL_set_fd(ssl_, client_fd_);
    SSL_set_connect_state(ssl_);
    if (t.Session) SSL_set_session(ssl_, t.Session);
  }
  ~Session() {
    SSL_free(ssl_);
    ::close(client_fd_);
  }

  void Run(std::string_view input) {
    asio::ip::tcp::socket sock(io_);
    sock.assign(asio::ip::tcp::v4(), server_fd_);
    asio::co_spawn(asio::make_strand(io_), serve(std::move(sock)), [this](std::exception_ptr e) {
      FUZZ_CHECK(!e, "the connection's coroutine ends without an exception");
      served_ = true;
    });

    if (!handshake()) return;
    std::string bytes(kPreface);
    bytes.append(input);
    for (std::string_view piece : Pieces(bytes, Cut::Random)) {
      if (!write(piece)) break;
      pump();
    }
    settle();
    // The client ends its side; the server must finish the connection and every stream.
    ::shutdown(client_fd_, SHUT_WR);
    for (int i = 0; i < 2000 && !served_; ++i) {
      io_.run_one_for(std::chrono::milliseconds(5));
      drain();
    }
    FUZZ_CHECK(served_, "the connection ends after the client's EOF");
    io_.run_for(std::chrono::milliseconds(200));
    FUZZ_CHECK(io_.stopped(), "no stream or timer outlives its connection");
  }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    tls::TlsStream stream(std::move(sock), *tls_.Server);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_result);
    if (ec) co_return;
    co_await http2::ServeConn(stream, ctl_, handler_, limits_);
  }

  bool handshake() {
    for (int i = 0; i < 10000; ++i) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        if (!tls_.Session) {
          // The TLS 1.3 ticket arrives after the handshake.
          pump();
          drain();
          if (SSL_SESSION* s = SSL_get1_session(ssl_); s && SSL_SESSION_is_resumable(s)) {
            tls_.Session = s;
          } else if (s) {
            SSL_SESSION_free(s);
          }
        }
        return true;
      }
      int err = SSL_get_error(ssl_, r);
      FUZZ_CHECK(err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE, "handshake");
      io_.poll();
    }
    FUZZ_CHECK(false, "the handshake completes");
    return false;
  }

  bool write(std::string_view piece) {
    while (!piece.empty()) {
      int r = SSL_write(ssl_, piece.data(), static_cast<int>(piece.size()));
      if (r > 0) {
        piece.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return false;  // the server has closed the connection
      }
      pump();
    }
    return true;
  }

  // Reads and drops what the server sent; the bytes read.
  std::size_t drain() {
    std::size_t total = 0;
    char buf[16384];
    while (true) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) {
        ERR_clear_error();
        return total;
      }
      total += static_cast<std::size_t>(r);
    }
  }

  void pump() {
    io_.poll();
    io_.restart();
    drain();
  }

  // Runs the server until a few rounds in a row neither ran a handler nor sent a byte.
  void settle() {
    for (int quiet = 0, i = 0; quiet < 3 && i < 100000; ++i) {
      std::size_t ran = io_.poll();
      io_.restart();
      std::size_t got = drain();
      quiet = ran == 0 && got == 0 ? quiet + 1 : 0;
    }
  }

  Tls& tls_;
  asio::io_context io_{1};
  int client_fd_ = -1, server_fd_ = -1;
  SSL* ssl_ = nullptr;
  StubCtl ctl_;
  StubHandler handler_;
  http2::Limits limits_;
  bool served_ = false;
};

}  // namespace
}  // namespace kelp::fuzz

// The client end writes with write(2): a server that has closed must not end the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  Session s(tlsSetup());
  s.Run(AsText(data, size));
  return 0;
}
