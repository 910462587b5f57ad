#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asio.hpp"

namespace kelp::httpclient {

// One connection to a destination: owned by one exchange (and then its answer body) at a
// time, or idle in the pool with no operation pending.
struct UpstreamConn {
  UpstreamConn(asio::any_io_executor ex, std::string key)
      : Sock(std::move(ex)), Key(std::move(key)) {}
  asio::ip::tcp::socket Sock;
  std::string Key;  // destination: scheme, host and port
  std::string Buf;  // bytes received and not yet consumed

  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;
  ~UpstreamConn();

  // Room for one read of up to n bytes, kept for the connection's life and never zero-filled
  // (growing Buf by the read size would clear it before every read). A closed connection's
  // area may serve a later connection.
  char* ReadArea(std::size_t n);

 private:
  // Mapped pages of their own rather than heap blocks: between the small blocks that live as
  // long as the process (the reactor's record of each socket), freed heap areas would keep
  // their edge pages, and after a flood of destinations the heap could not shrink back.
  char* area_ = nullptr;
  std::size_t area_size_ = 0;
};

// Unmaps the read areas that closed connections left for later ones: for a process that has
// gone quiet.
void ReleaseKeptAreas();

// Idle connections per destination, at most max_idle each; no expiry. Thread-safe.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(int max_idle) : max_idle_(max_idle) {}

  // An exchange that found no idle connection and lets the answers completing in the next few
  // turns of the event loop hand theirs over before it dials. Under load answers and requests
  // arrive in bursts: without this, a burst of answers overflows the idle limit and closes
  // connections that the next burst of requests dials again at once.
  class Waiter {
   public:
    Waiter(Pool& pool, std::string key);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // Stops waiting; the connection handed over meanwhile, or nullptr.
    std::unique_ptr<UpstreamConn> Done();
    // A connection has been handed over.
    bool Handed();

   private:
    friend class Pool;
    Pool& pool_;
    std::string key_;
    bool waiting_ = true;
    std::unique_ptr<UpstreamConn> got_;
  };

  // The most recently returned idle connection to key that is still open; nullptr if none.
  // Connections that the destination closed (or that received unsolicited bytes) are dropped.
  std::unique_ptr<UpstreamConn> Take(const std::string& key);
  // Hands c to the longest waiting exchange to its destination, else keeps it idle. When its
  // destination already has max_idle idle connections, it is closed, after a few turns of the
  // event loop in which an exchange starting may still take it (only in a pool owned by a
  // shared_ptr; otherwise at once).
  void Put(std::unique_ptr<UpstreamConn> c);
  // Idle connections to key (for tests).
  std::size_t IdleCount(const std::string& key);

 private:
  // Closes c, if still leaving, once turns posts to ex have run.
  static void closeLater(asio::any_io_executor ex, std::weak_ptr<Pool> self, std::string key,
                         UpstreamConn* c, int turns);

  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<UpstreamConn>>> idle_;
  std::map<std::string, std::list<Waiter*>> waiting_;
  // Returned beyond the idle limit, each closed when its last turn has passed.
  std::map<std::string, std::vector<std::unique_ptr<UpstreamConn>>> leaving_;
  const int max_idle_;
};

}  // namespace kelp::httpclient
