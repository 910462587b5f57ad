// tls_idle_floor: the least a server built on asio::ssl::stream can hold per idle keep-alive TLS
// connection. It serves one fixed answer per connection ("HTTP/1.1 200", 2-byte body), then
// keeps a 1-byte read pending, with SSL_MODE_RELEASE_BUFFERS set. Hold connections to it with
// tls_hold and read its RSS: whatever it shows per connection, a server on the same stream
// type cannot go below.
//
//   tls_idle_floor CERT KEY PORT      (listens on 127.0.0.1:PORT until killed)
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

using asio::ip::tcp;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket sock, asio::ssl::context& ctx) : stream_(std::move(sock), ctx) {}

  void Start() {
    auto self = shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::server, [self](std::error_code ec) {
      if (!ec) self->readRequest();
    });
  }

 private:
  void readRequest() {
    auto self = shared_from_this();
    asio::async_read_until(
        stream_, asio::dynamic_buffer(request_), "\r\n\r\n", [self](std::error_code ec, size_t) {
          if (ec) return;
          static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          asio::async_write(self->stream_, asio::buffer(kAnswer, sizeof kAnswer - 1),
                            [self](std::error_code ec, size_t) {
                              if (!ec) self->idle();
                            });
        });
  }

  // Holds the connection with the smallest possible pending read.
  void idle() {
    std::string().swap(request_);
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(byte_, 1), [self](std::error_code, size_t) {});
  }

  asio::ssl::stream<tcp::socket> stream_;
  std::string request_;
  char byte_[1];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tls_idle_floor CERT KEY PORT\n");
    return 2;
  }
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  ctx.use_certificate_chain_file(argv[1]);
  ctx.use_private_key_file(argv[2], asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::atoi(argv[3]))));
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](std::error_code ec, tcp::socket sock) {
      if (!ec) std::make_shared<Conn>(std::move(sock), ctx)->Start();
      accept();
    });
  };
  accept();
  io.run();
}
