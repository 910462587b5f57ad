#pragma once

// Test helpers: a scripted destination on loopback and synchronous runners for the client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asio.hpp"
#include "platform/http/body.h"
#include "platform/httpclient/client.h"

namespace kelp::httpclient::testing {

// One accepted connection of an Origin, used by the script on its own thread.
class Peer {
 public:
  Peer(int fd, int index, std::string remote_ip)
      : Fd(fd), Index(index), RemoteIP(std::move(remote_ip)) {}

  // Reads one request: its header block and a body framed by Content-Length or chunked
  // coding, raw as received. "" when the client closed or nothing came within 5 s.
  std::string ReadRequest() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "";
    }
    end += 4;
    std::string head = buf_.substr(0, end);
    std::size_t need = end;
    if (auto cl = head.find("\r\nContent-Length: "); cl != std::string::npos) {
      need += std::stoul(head.substr(cl + 18));
    } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      std::size_t last;
      while ((last = buf_.find("\r\n0\r\n\r\n", end - 2)) == std::string::npos) {
        if (!fill()) return "";
      }
      need = last + 7;
    }
    while (buf_.size() < need) {
      if (!fill()) return "";
    }
    std::string req = buf_.substr(0, need);
    buf_.erase(0, need);
    return req;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(Fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when the client closes the connection within limit.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{Fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c[512];
      ssize_t n = ::recv(Fd, c, sizeof c, 0);
      if (n <= 0) {
        eof_ = true;
        return true;
      }
      buf_.append(c, static_cast<std::size_t>(n));
    }
    return false;
  }

  // True once the client has closed its side.
  bool Eof() const { return eof_; }

  int Fd;
  int Index;             // 0 for the first accepted connection
  std::string RemoteIP;  // the client's source address

 private:
  bool fill() {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c[65536];
    ssize_t n = ::recv(Fd, c, sizeof c, 0);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }
  std::string buf_;
  bool eof_ = false;
};

// A destination on a loopback address that runs script on a thread per accepted connection
// and closes the connection when the script returns.
class Origin {
 public:
  using Script = std::function<void(Peer&)>;

  explicit Origin(Script script, std::string ip = "127.0.0.1") : script_(std::move(script)) {
    v6_ = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("origin: cannot listen on " + ip);
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    host_ = v6_ ? "[" + ip + "]" : ip;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Origin() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(fd_);
  }

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:port" or "http://[::1]:port".
  std::string Base() const { return "http://" + HostPort(); }
  std::string HostPort() const { return host_ + ":" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
      if (fd < 0) continue;
      char ip[INET6_ADDRSTRLEN] = "";
      if (ss.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, ip, sizeof ip);
      } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, ip, sizeof ip);
      }
      std::lock_guard lock(mu_);
      int index = accepted_++;
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, index, remote = std::string(ip)] {
        Peer peer(fd, index, remote);
        script_(peer);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Script script_;
  bool v6_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string host_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A request body from a text, handed out in pieces of at most piece bytes, the first one
// after delay. Records the largest read asked for.
class TextBody final : public http::BodyReader {
 public:
  explicit TextBody(std::string text, std::size_t piece = 1 << 20,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : text_(std::move(text)), piece_(piece), delay_(delay) {}

  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
    largest_ask = std::max(largest_ask, buf.size());
    if (delay_.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      delay_ = std::chrono::milliseconds(0);
      ++pending;
      auto [ec] = co_await t.async_wait(use_result);
      --pending;
      if (ec) co_return std::pair<std::error_code, std::size_t>{ec, 0};
    }
    if (closed) co_return std::pair<std::error_code, std::size_t>{asio::error::bad_descriptor, 0};
    if (off_ == text_.size())
      co_return std::pair<std::error_code, std::size_t>{asio::error::eof, 0};
    std::size_t n = std::min({buf.size(), piece_, text_.size() - off_});
    std::memcpy(buf.data(), text_.data() + off_, n);
    off_ += n;
    co_return std::pair<std::error_code, std::size_t>{{}, n};
  }
  void Close() override { closed = true; }

  bool closed = false;
  int pending = 0;  // reads waiting out the delay
  std::size_t largest_ask = 0;

 private:
  std::string text_;
  std::size_t off_ = 0;
  std::size_t piece_;
  std::chrono::milliseconds delay_;
};

// Runs aw on io until it completes (at most 20 s of work) and returns its result.
template <typename T>
T RunIo(asio::io_context& io, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(50));
    io.restart();
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("test coroutine did not finish within 20 s");
  }
  return fut.get();
}

struct ReadAll {
  std::string Data;
  std::error_code Err;  // empty at a clean end
};

// Reads body to its end or first error with a 32 KiB buffer.
inline asio::awaitable<ReadAll> ReadBody(std::shared_ptr<http::BodyReader> body) {
  ReadAll r;
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto [ec, n] = co_await body->Read(asio::buffer(buf));
    r.Data.append(buf.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) {
      r.Err = ec;
      break;
    }
  }
  body->Close();
  co_return r;
}

// The outcome of one exchange with its body read to the end.
struct Exchange {
  Result<Response> Resp;
  ReadAll Body;
};

inline asio::awaitable<Exchange> DoAndRead(Client& client, OutgoingRequest req) {
  Exchange x;
  x.Resp = co_await client.Do(std::move(req));
  if (x.Resp.Ok()) x.Body = co_await ReadBody(x.Resp->Body);
  co_return x;
}

// "GET" -> "Get", as failed exchanges name their method.
inline std::string MethodWord(std::string m) {
  for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(m[i]));
  return m;
}

inline OutgoingRequest MustRequest(std::string method, const std::string& url,
                                   std::shared_ptr<http::BodyReader> body = nullptr,
                                   int64_t length = 0) {
  auto req = NewRequest(std::move(method), url, std::move(body));
  if (!req.Ok()) throw std::runtime_error(req.Err().Message());
  req->ContentLength = length;
  return std::move(req).Value();
}

}  // namespace kelp::httpclient::testing
