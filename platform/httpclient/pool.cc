#include "platform/httpclient/pool.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "platform/util/counters.h"

namespace kelp::httpclient {

namespace {

// Read areas of closed connections kept for the next dials. Mapping an area costs little, but
// its first touched page faults and unmapping it flushes the page tables: on a virtual machine
// about 20 us together, per connection. Under load connections beyond the idle limit close and
// are dialed again many times a second, so a few areas kept here spare most of that; the bound,
// and ReleaseKeptAreas once the process is quiet, keep a flood from holding memory afterwards.
constexpr std::size_t kKeptAreas = 32;

struct Area {
  char* At = nullptr;
  std::size_t Size = 0;
};

void unmap(Area a) {
  if (a.At) ::munmap(a.At, a.Size);
}

struct KeptAreas {
  std::mutex Mu;
  std::array<Area, kKeptAreas> Areas;
  std::size_t Count = 0;
};

// Never destroyed: a connection may close while the process exits.
KeptAreas& kept() {
  static KeptAreas& k = *new KeptAreas;
  return k;
}

void keepArea(Area a) {
  if (!a.At) return;
  KeptAreas& k = kept();
  {
    std::lock_guard lock(k.Mu);
    if (k.Count < kKeptAreas) {
      k.Areas[k.Count++] = a;
      return;
    }
  }
  unmap(a);
}

// A kept area of at least n bytes, else a new one; nothing when mapping fails.
Area takeArea(std::size_t n) {
  KeptAreas& k = kept();
  {
    std::lock_guard lock(k.Mu);
    for (std::size_t i = k.Count; i-- > 0;) {
      if (k.Areas[i].Size < n) continue;
      Area a = k.Areas[i];
      k.Areas[i] = k.Areas[--k.Count];
      return a;
    }
  }
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {};
  return {static_cast<char*>(p), n};
}

}  // namespace

void ReleaseKeptAreas() {
  std::array<Area, kKeptAreas> gone;
  std::size_t n = 0;
  {
    KeptAreas& k = kept();
    std::lock_guard lock(k.Mu);
    gone = k.Areas;
    n = k.Count;
    k.Count = 0;
  }
  for (std::size_t i = 0; i < n; ++i) unmap(gone[i]);
}

UpstreamConn::~UpstreamConn() { keepArea({area_, area_size_}); }

// A limited destination's count and queue. Under the limit with nobody queued, a permit is
// one compare-and-swap on the destination's own counter and its return one subtraction; the
// lock is taken only when exchanges wait. Queued counts the claims in the queue or entering
// it: a permit given back reads it after lowering Open, a claim entering raises it before
// reading Open, so one of the two always sees the other.
struct DestGate {
  explicit DestGate(int limit) : Limit(limit) {}
  const int Limit;
  alignas(64) std::atomic<int> Open{0};  // permits held: dialing, in use, idle, leaving
  std::atomic<int> Queued{0};
  std::atomic<int> Returning{0};  // of Open, those that came back before and may again
  std::mutex Mu;               // the queue
  Pool::Claim* head = nullptr;
  Pool::Claim* tail = nullptr;

  bool tryOpen() {
    int o = Open.load();
    while (o < Limit) {
      if (Open.compare_exchange_weak(o, o + 1)) return true;
    }
    return false;
  }
  void push(Pool::Claim* c) {
    c->prev_ = tail;
    c->next_ = nullptr;
    (tail ? tail->next_ : head) = c;
    tail = c;
    c->queued_ = true;
  }
  void remove(Pool::Claim* c) {
    (c->prev_ ? c->prev_->next_ : head) = c->next_;
    (c->next_ ? c->next_->prev_ : tail) = c->prev_;
    c->prev_ = c->next_ = nullptr;
    c->queued_ = false;
    Queued.fetch_sub(1);
  }
  // A permit came back: the oldest claims get what is free.
  void release(std::shared_ptr<DestGate> self) {
    Open.fetch_sub(1);
    if (Queued.load() == 0) return;
    std::lock_guard lock(Mu);
    while (head && tryOpen()) {
      Pool::Claim* c = head;
      remove(c);
      c->permit_ = Permit(self);
      c->finishLocked({});
    }
  }
};

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Permit gone(std::move(*this));
    gate_ = std::move(o.gate_);
    returning_ = std::exchange(o.returning_, false);
    ending_ = std::exchange(o.ending_, false);
  }
  return *this;
}

void Permit::giveBack() {
  forget();
  DestGate& g = *gate_;
  g.release(std::move(gate_));
}

void Permit::returned() {
  if (!gate_ || returning_ || ending_) return;
  returning_ = true;
  gate_->Returning.fetch_add(1);
}

void Permit::forget() {
  if (!returning_) return;
  returning_ = false;
  gate_->Returning.fetch_sub(1);
}

void Permit::WontReturn() {
  if (!gate_) return;
  ending_ = true;
  forget();
}

Pool::Claim::Claim(Pool& pool, std::shared_ptr<DestGate> gate, asio::any_io_executor ex)
    : pool_(pool), gate_(std::move(gate)), ex_(std::move(ex)) {
  DestGate& g = *gate_;
  if (g.Queued.load() == 0 && g.tryOpen()) {
    permit_ = Permit(gate_);
    return;
  }
  std::lock_guard lock(g.Mu);
  g.Queued.fetch_add(1);
  if (!g.head && g.tryOpen()) {
    g.Queued.fetch_sub(1);
    permit_ = Permit(gate_);
    return;
  }
  g.push(this);
}

Pool::Claim::~Claim() {
  Cancel();
  // A connection handed over and not taken serves the next waiter.
  if (conn_) pool_.Put(std::move(conn_));
}

bool Pool::Claim::Granted() {
  std::lock_guard lock(gate_->Mu);
  return !queued_;
}

void Pool::Claim::start(std::unique_ptr<Done> done, asio::cancellation_slot slot) {
  std::lock_guard lock(gate_->Mu);
  done_ = std::move(done);
  if (!queued_) {
    finishLocked({});
    return;
  }
  if (slot.is_connected()) {
    slot_ = slot;
    slot.assign([this](asio::cancellation_type) { Cancel(); });
  }
}

void Pool::Claim::Cancel() {
  std::lock_guard lock(gate_->Mu);
  if (!queued_) return;
  gate_->remove(this);
  finishLocked(asio::error::operation_aborted);
}

void Pool::Claim::finishLocked(std::error_code ec) {
  if (!done_) return;
  // Granted on another thread, perhaps: the waiter resumes on its own executor, and its
  // cancellation slot, which belongs there, is cleared there.
  asio::post(ex_, [done = std::move(done_), slot = std::exchange(slot_, {}), ec]() mutable {
    if (slot.is_connected()) slot.clear();
    done->Call(ec);
  });
}

std::unique_ptr<UpstreamConn> Pool::Claim::Conn() { return std::move(conn_); }

Permit Pool::Claim::TakePermit() { return std::move(permit_); }

int Pool::Claim::MayReturn() const { return gate_->Returning.load(); }

char* UpstreamConn::ReadArea(std::size_t n) {
  if (area_size_ >= n) return area_;
  Area a = takeArea(n);
  if (!a.At) throw std::bad_alloc();
  keepArea({area_, area_size_});
  area_ = a.At;
  area_size_ = a.Size;
  return area_;
}

namespace {

// Turns of the event loop a connection returned beyond the idle limit stays takeable before it
// is closed. The mirror of the exchange's wait for a returned connection: when the answers of
// a burst all come back before the next burst of requests is read, the requests find the
// connections of the answers still there instead of dialing again.
constexpr int kLeavingTurns = 4;

// Destinations whose list stays when its last connection is taken: a busy destination's
// connections go and come back with every exchange, and its entry is not remade each time.
// Beyond this many destinations, emptied lists go, so many destinations leave nothing behind.
constexpr std::size_t kKeptEmptyLists = 16;

// An idle connection must have nothing to read: end of stream or stray bytes both mean the
// destination is done with it.
bool stillOpen(UpstreamConn& c) {
  if (!c.Sock.is_open() || !c.Buf.empty()) return false;
  char byte;
  ssize_t n = ::recv(c.Sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The most recently added connection to key in conns that is still open, removed from it;
// the stale ones on the way go to stale.
std::unique_ptr<UpstreamConn> takeOpen(
    std::map<std::string, std::vector<std::unique_ptr<UpstreamConn>>>& conns,
    const std::string& key, std::vector<std::unique_ptr<UpstreamConn>>& stale) {
  auto it = conns.find(key);
  if (it == conns.end()) return nullptr;
  auto& list = it->second;
  std::unique_ptr<UpstreamConn> found;
  while (!list.empty() && !found) {
    std::unique_ptr<UpstreamConn> c = std::move(list.back());
    list.pop_back();
    util::Count(util::Stat::kUpstreamIdleOut);
    if (stillOpen(*c)) {
      found = std::move(c);
    } else {
      stale.push_back(std::move(c));
    }
  }
  if (list.empty() && conns.size() > kKeptEmptyLists) conns.erase(it);
  return found;
}

}  // namespace

std::unique_ptr<UpstreamConn> Pool::Take(const std::string& key) {
  std::vector<std::unique_ptr<UpstreamConn>> stale;  // closed outside the lock
  std::lock_guard lock(mu_);
  std::unique_ptr<UpstreamConn> found = takeOpen(idle_, key, stale);
  return found ? std::move(found) : takeOpen(leaving_, key, stale);
}

std::unique_ptr<UpstreamConn> Pool::Take(const std::string& key,
                                         std::shared_ptr<DestGate>& gate) {
  std::vector<std::unique_ptr<UpstreamConn>> stale;  // closed outside the lock
  std::lock_guard lock(mu_);
  std::unique_ptr<UpstreamConn> found = takeOpen(idle_, key, stale);
  if (!found) found = takeOpen(leaving_, key, stale);
  if (!found && max_conns_ > 0) gate = gateLocked(key);
  return found;
}

std::shared_ptr<DestGate> Pool::gateLocked(const std::string& key) {
  auto [it, added] = gates_.try_emplace(key);
  if (auto g = it->second.lock()) return g;
  auto g = std::make_shared<DestGate>(max_conns_);
  it->second = g;
  // Gates of destinations gone quiet are swept whenever the map has doubled since the last
  // sweep, so many destinations leave nothing behind.
  if (added && gates_.size() > 2 * gates_swept_at_ + 16) {
    std::erase_if(gates_, [](const auto& kv) { return kv.second.expired(); });
    gates_swept_at_ = gates_.size();
  }
  return g;
}

Pool::Waiter::Waiter(Pool& pool, std::string key) : pool_(pool), key_(std::move(key)) {
  std::lock_guard lock(pool_.mu_);
  pool_.waiting_[key_].push_back(this);
}

Pool::Waiter::~Waiter() { Done(); }

bool Pool::Waiter::Handed() {
  std::lock_guard lock(pool_.mu_);
  return got_ != nullptr;
}

std::unique_ptr<UpstreamConn> Pool::Waiter::Done() {
  std::lock_guard lock(pool_.mu_);
  if (waiting_) {
    waiting_ = false;
    auto it = pool_.waiting_.find(key_);
    it->second.remove(this);
    if (it->second.empty()) pool_.waiting_.erase(it);
  }
  return std::move(got_);
}

void Pool::Put(std::unique_ptr<UpstreamConn> c) {
  if (!c || !c->Sock.is_open()) return;
  if (c->Held) c->Held.returned();
  if (c->Held && c->Held.gate_->Queued.load() > 0) {
    // Exchanges wait at the limit: the oldest gets it.
    DestGate& g = *c->Held.gate_;
    std::lock_guard lock(g.Mu);
    if (Claim* w = g.head) {
      g.remove(w);
      w->conn_ = std::move(c);
      w->finishLocked({});
      return;
    }
  }
  std::lock_guard lock(mu_);
  if (auto it = waiting_.find(c->Key); it != waiting_.end()) {
    Waiter* w = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) waiting_.erase(it);
    w->waiting_ = false;
    w->got_ = std::move(c);
    return;
  }
  auto& list = idle_[c->Key];
  if (static_cast<int>(list.size()) < max_idle_) {
    list.push_back(std::move(c));
    util::Count(util::Stat::kUpstreamIdleIn);
    return;
  }
  std::weak_ptr<Pool> self = weak_from_this();
  if (self.expired()) return;  // c closes as it goes
  util::Count(util::Stat::kUpstreamIdleIn);
  UpstreamConn* leaving = c.get();
  const std::string key = c->Key;
  const asio::any_io_executor ex = c->Sock.get_executor();
  leaving_[key].push_back(std::move(c));
  closeLater(ex, std::move(self), key, leaving, kLeavingTurns);
}

void Pool::closeLater(asio::any_io_executor ex, std::weak_ptr<Pool> self, std::string key,
                      UpstreamConn* c, int turns) {
  asio::post(ex, [ex, self = std::move(self), key = std::move(key), c, turns]() mutable {
    auto pool = self.lock();
    if (!pool) return;
    if (turns > 1) {
      closeLater(ex, std::move(self), std::move(key), c, turns - 1);
      return;
    }
    std::unique_ptr<UpstreamConn> gone;  // closed outside the lock
    std::lock_guard lock(pool->mu_);
    auto it = pool->leaving_.find(key);
    if (it == pool->leaving_.end()) return;
    auto& list = it->second;
    for (auto l = list.begin(); l != list.end(); ++l) {
      if (l->get() == c) {
        gone = std::move(*l);
        list.erase(l);
        util::Count(util::Stat::kUpstreamIdleOut);
        break;
      }
    }
    if (list.empty()) pool->leaving_.erase(it);
  });
}

std::size_t Pool::IdleCount(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace kelp::httpclient
