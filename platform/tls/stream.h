#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <system_error>

#include "asio.hpp"
#include "asio/ssl.hpp"

namespace kelp::tls {

// The server side of a TLS connection: OpenSSL reads and writes the socket itself (no copy
// through a memory BIO), and its record buffers are freed whenever they are empty, so an idle
// connection holds little more than the SSL state. Errors are those of asio::ssl::stream: eof
// after close_notify, ssl::error::stream_truncated for EOF without it, SSL errors in asio's
// ssl category, socket errors in the system category.
// At most one read and one write may be pending at a time; every call runs on the connection's
// strand. A pending operation ends with operation_aborted when its cancellation slot is emitted.
class TlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

  // Takes the socket (made non-blocking) and a new SSL of ctx in server mode. Throws
  // std::system_error when OpenSSL cannot allocate.
  TlsStream(asio::ip::tcp::socket sock, asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  next_layer_type& next_layer() noexcept { return sock_; }
  lowest_layer_type& lowest_layer() noexcept { return sock_.lowest_layer(); }
  SSL* native_handle() noexcept { return ssl_; }

  // Reads into the first non-empty buffer. Completes with (error_code, bytes).
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer b = firstBuffer<asio::mutable_buffer>(buffers);
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(
        Op{this, Kind::Read, b.data(), b.size()}, token, sock_);
  }

  // Writes from the first non-empty buffer, as many records as the socket takes (at least
  // one). Completes with (error_code, bytes).
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    asio::const_buffer b = firstBuffer<asio::const_buffer>(buffers);
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(
        Op{this, Kind::Write, const_cast<void*>(b.data()), b.size()}, token, sock_);
  }

  // Writes what the socket takes now, without waiting: the bytes written, or 0 and
  // would_block when it takes nothing, or 0 and the error. Never while a write is pending; a
  // record the socket took in part is finished by the next write, which must start with the
  // bytes that follow the ones reported written.
  std::size_t TryWrite(asio::const_buffer b, std::error_code& ec);

  // The server handshake; only asio::ssl::stream_base::server is meaningful here.
  template <typename Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
    return asio::async_compose<Token, void(std::error_code)>(Op{this, Kind::Handshake, nullptr, 0},
                                                             token, sock_);
  }

  // Sends close_notify and waits for the peer's.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return asio::async_compose<Token, void(std::error_code)>(Op{this, Kind::Shutdown, nullptr, 0},
                                                             token, sock_);
  }

 private:
  enum class Kind { Read, Write, Handshake, Shutdown };
  enum class Want { Nothing, Read, Write };
  // Outcome of one OpenSSL call.
  struct Step {
    Want W = Want::Nothing;
    std::error_code Ec;
    std::size_t N = 0;
  };

  // One OpenSSL call for kind; never blocks.
  Step step(Kind kind, void* data, std::size_t size);
  // Whether a read can skip its first attempt: the socket was found drained and OpenSSL holds
  // nothing, so the attempt would only return EAGAIN.
  bool readWaitsFirst() const;
  // A write that fails with a partly sent record leaves the stream unusable for writing.
  std::error_code writeBroken() const { return write_broken_; }

  template <typename Buffer, typename Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // The state machine of one operation: an OpenSSL call, a readiness wait when it would block,
  // again. A result known at once is delivered through defer, never inside the initiating call.
  struct Op {
    TlsStream* S;
    Kind K;
    void* Data;
    std::size_t Size;
    enum class State { Start, Waiting, Ready } St = State::Start;
    Step Result{};

    template <typename Self>
    void operator()(Self& self, std::error_code ec = {}) {
      switch (St) {
        case State::Ready:
          return finish(self);
        case State::Waiting:
          if (ec) {
            if (K == Kind::Write && SSL_want_write(S->ssl_) != 0) S->write_broken_ = ec;
            Result = Step{Want::Nothing, ec, 0};
            return finish(self);
          }
          break;
        case State::Start:
          if (K == Kind::Write && S->writeBroken()) {
            Result = Step{Want::Nothing, S->writeBroken(), 0};
            return later(self);
          }
          if ((K == Kind::Read || K == Kind::Write) && Size == 0) return later(self);
          if (K == Kind::Read && S->readWaitsFirst()) return wait(self, Want::Read);
          break;
      }
      Result = S->step(K, Data, Size);
      if (Result.W != Want::Nothing) return wait(self, Result.W);
      if (St == State::Start) return later(self);
      finish(self);
    }

    template <typename Self>
    void wait(Self& self, Want w) {
      St = State::Waiting;
      S->sock_.async_wait(
          w == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
          std::move(self));
    }
    template <typename Self>
    void later(Self& self) {
      St = State::Ready;
      asio::defer(std::move(self));
    }
    template <typename Self>
    void finish(Self& self) {
      // Handshake and shutdown complete with the error code alone.
      if constexpr (requires { self.complete(Result.Ec, Result.N); }) {
        self.complete(Result.Ec, Result.N);
      } else {
        self.complete(Result.Ec);
      }
    }
  };

  asio::ip::tcp::socket sock_;
  SSL* ssl_ = nullptr;
  std::error_code write_broken_;
  // The record being written is followed by more of the same write.
  bool tx_more_ = false;
  static constexpr int kMaxRecord = 16384;
  // Kept by the socket BIO: the last receive returned less than asked (or would block), the
  // peer ended its side, and the errno of the last failed system call.
  bool rx_short_ = false;
  bool rx_eof_ = false;
  int sys_err_ = 0;
  // The last read step ended with the socket drained.
  bool read_drained_ = false;

  friend struct SocketBIO;
};

}  // namespace kelp::tls
