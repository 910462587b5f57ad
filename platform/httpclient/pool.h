#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asio.hpp"

namespace kelp::httpclient {

// One connection to a destination: owned by one exchange (and then its answer body) at a
// time, or idle in the pool with no operation pending.
struct Conn {
  Conn(asio::any_io_executor ex, std::string key) : Sock(std::move(ex)), Key(std::move(key)) {}
  asio::ip::tcp::socket Sock;
  std::string Key;  // destination: scheme, host and port
  std::string Buf;  // bytes received and not yet consumed

  // Room for one read of up to n bytes, kept for the connection's life and never zero-filled
  // (growing Buf by the read size would clear it before every read).
  char* ReadArea(std::size_t n) {
    if (area_size_ < n) {
      area_ = std::make_unique_for_overwrite<char[]>(n);
      area_size_ = n;
    }
    return area_.get();
  }

 private:
  std::unique_ptr<char[]> area_;
  std::size_t area_size_ = 0;
};

// Idle connections per destination, at most max_idle each; no expiry. Thread-safe.
class Pool {
 public:
  explicit Pool(int max_idle) : max_idle_(max_idle) {}

  // The most recently returned idle connection to key that is still open; nullptr if none.
  // Connections that the destination closed (or that received unsolicited bytes) are dropped.
  std::unique_ptr<Conn> Take(const std::string& key);
  // Keeps c idle, or closes it when its destination already has max_idle idle connections.
  void Put(std::unique_ptr<Conn> c);
  // Idle connections to key (for tests).
  std::size_t IdleCount(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  const int max_idle_;
};

}  // namespace kelp::httpclient
