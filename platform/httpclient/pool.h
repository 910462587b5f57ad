#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asio.hpp"

namespace kelp::httpclient {

struct DestGate;

// The right to hold one connection to a destination whose connections are limited: taken
// before the dial, carried by the connection, given back when it closes (which lets the
// destination's oldest waiting exchange dial). Empty when the pool sets no limit.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<DestGate> gate) : gate_(std::move(gate)) {}
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&& o) noexcept;
  ~Permit() {
    if (gate_) giveBack();
  }

  explicit operator bool() const { return gate_ != nullptr; }
  // The connection will not come back to the pool (its answer ends it).
  void WontReturn();

 private:
  friend class Pool;
  // The connection came back to the pool: while in use again it is expected back.
  void returned();
  void forget();
  void giveBack();

  std::shared_ptr<DestGate> gate_;
  bool returning_ = false;  // counted in the gate's Returning
  bool ending_ = false;
};

// One connection to a destination: owned by one exchange (and then its answer body) at a
// time, or idle in the pool with no operation pending.
struct UpstreamConn {
  UpstreamConn(asio::any_io_executor ex, std::string key)
      : Sock(std::move(ex)), Key(std::move(key)) {}
  // Counted against its destination's limit, when the pool has one. First, so that it is
  // given back only once the socket has closed.
  Permit Held;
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

// Idle connections per destination, at most max_idle each; no expiry. With max_conns > 0, at
// most that many connections per destination exist at once (dialing, in use, idle), and
// exchanges beyond it wait in arrival order. Thread-safe.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(int max_idle, int max_conns = 0) : max_idle_(max_idle), max_conns_(max_conns) {}

  bool Limited() const { return max_conns_ > 0; }

  // An exchange's claim on a connection to a destination with a limit. Under the limit with
  // nobody waiting it holds a permit at once; otherwise it waits in the destination's queue
  // until a returned connection is handed to it or a closed one leaves it a permit. A few
  // dozen bytes and one handler per waiter. Leaving (destruction, Cancel) gives back what
  // was granted and not taken.
  class Claim {
   public:
    // For gate, as Take gave it; lives where it was made until destroyed; ex runs the wait's
    // handler.
    Claim(Pool& pool, std::shared_ptr<DestGate> gate, asio::any_io_executor ex);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Granted: Conn() or TakePermit() has the outcome.
    bool Granted();
    // Completes handler(error_code) on ex once granted (at once when it already is), or with
    // operation_aborted when the handler's cancellation slot is emitted first. One wait.
    template <typename Handler>
    void Start(Handler handler);
    // Leaves the queue; a wait in progress ends with operation_aborted.
    void Cancel();
    // The connection handed over, or nullptr.
    std::unique_ptr<UpstreamConn> Conn();
    // The permit to dial, or an empty one.
    Permit TakePermit();
    // Connections to the destination that may still come back: those that came back to the
    // pool before and are not known to end with their answer. None for a destination that
    // ends every connection after its answer.
    int MayReturn() const;

   private:
    friend class Pool;
    friend struct DestGate;
    struct Done {
      virtual ~Done() = default;
      virtual void Call(std::error_code ec) = 0;
    };
    template <typename H>
    struct DoneFor final : Done {
      explicit DoneFor(H h) : Handler(std::move(h)) {}
      void Call(std::error_code ec) override { std::move(Handler)(ec); }
      H Handler;
    };
    void start(std::unique_ptr<Done> done, asio::cancellation_slot slot);
    // Out of the queue: runs the stored handler, if any, on ex_ with ec. Under the gate's lock.
    void finishLocked(std::error_code ec);

    Pool& pool_;
    std::shared_ptr<DestGate> gate_;
    asio::any_io_executor ex_;
    Claim* prev_ = nullptr;  // the gate's queue
    Claim* next_ = nullptr;
    bool queued_ = false;
    Permit permit_;
    std::unique_ptr<UpstreamConn> conn_;
    std::unique_ptr<Done> done_;
    asio::cancellation_slot slot_;
  };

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
  // The same; when none is found and the pool has a limit, gate is set to the destination's,
  // for a Claim.
  std::unique_ptr<UpstreamConn> Take(const std::string& key, std::shared_ptr<DestGate>& gate);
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

  // The destination's gate, made when none is alive; under mu_.
  std::shared_ptr<DestGate> gateLocked(const std::string& key);

  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<UpstreamConn>>> idle_;
  std::map<std::string, std::list<Waiter*>> waiting_;
  // Returned beyond the idle limit, each closed when its last turn has passed.
  std::map<std::string, std::vector<std::unique_ptr<UpstreamConn>>> leaving_;
  const int max_idle_;
  const int max_conns_;
  // Gates of destinations with connections or waiters; the connections and claims own them.
  std::map<std::string, std::weak_ptr<DestGate>> gates_;
  std::size_t gates_swept_at_ = 0;
};

template <typename Handler>
void Pool::Claim::Start(Handler handler) {
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  start(std::make_unique<DoneFor<Handler>>(std::move(handler)), slot);
}

}  // namespace kelp::httpclient
