#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asio.hpp"
#include "proxysrv/users.h"

namespace kelp::proxysrv {

// A keyed hash of a name and a password: what the cache and the hashing queue know of a login.
using LoginKey = std::array<unsigned char, 32>;

struct LoginKeyHash {
  std::size_t operator()(const LoginKey& k) const;
};

// Logins that passed the slow hash recently, known only by a keyed hash (HMAC-SHA-256 with a
// key made at start) of name and password: no password is kept. An entry lasts `ttl` from its
// check; at most `capacity` entries, the oldest going first. Shared; each call takes a short
// lock.
class SuccessCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 4096;
  static constexpr Clock::duration kTtl = std::chrono::minutes(5);

  explicit SuccessCache(std::size_t capacity = kCapacity, Clock::duration ttl = kTtl);

  LoginKey Key(std::string_view name, std::string_view pass) const;
  bool Hit(const LoginKey& key, Clock::time_point now);
  void Add(const LoginKey& key, Clock::time_point now);

 private:
  void dropEnded(Clock::time_point now);

  std::array<unsigned char, 32> secret_;
  const std::size_t capacity_;
  const Clock::duration ttl_;
  std::mutex mu_;
  std::unordered_map<LoginKey, Clock::time_point, LoginKeyHash> checked_;
  std::deque<std::pair<LoginKey, Clock::time_point>> order_;
};

// A few threads that run the slow password hashes, so no io thread ever does, behind a bounded
// queue. Checks of the same key at once share one hash. A waiting request completes on its own
// executor and can be cancelled through its handler's slot; the hash it waits for then still
// runs if others wait for it, or is skipped.
class HashPool {
 public:
  // Told of every hash's result on the hashing thread, before the waiters run.
  using Done = std::function<void(const LoginKey&, bool ok)>;

  HashPool(unsigned threads, std::size_t queue_limit, Done done);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Completes with (error, ok): ok when the file knows the name (`known`) and pass matches
  // `hash`; operation_aborted when the handler's cancellation slot was cancelled first (the
  // request's signal, through Step); resource_unavailable_try_again when the queue is full. The
  // handler runs on its own executor. hash must outlive the call.
  template <typename Token>
  auto Verify(const LoginKey& key, std::string_view pass, const std::string& hash, bool known,
              Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, bool)>(
        [this, &key, pass, &hash, known](auto handler) mutable {
          using H = std::decay_t<decltype(handler)>;
          asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
          auto w = std::make_shared<WaiterFor<H>>(std::move(handler), slot);
          if (slot.is_connected()) {
            slot.assign([w](asio::cancellation_type) {
              if (!w->Claimed.exchange(true)) w->Finish(asio::error::operation_aborted, false);
            });
          }
          submit(key, pass, hash, known, std::move(w));
        },
        token);
  }

  unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }
  // Hashes run so far.
  uint64_t Hashed() const { return hashed_.load(std::memory_order_relaxed); }
  // Checks queued for a hashing thread now.
  std::size_t Queued() const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Completes the waiter, through its executor; only after Claimed was taken.
    virtual void Finish(std::error_code ec, bool ok) = 0;
    std::atomic<bool> Claimed{false};
  };
  template <typename H>
  struct WaiterFor final : Waiter, std::enable_shared_from_this<WaiterFor<H>> {
    WaiterFor(H h, asio::cancellation_slot s)
        : handler(std::move(h)),
          slot(s),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void Finish(std::error_code ec, bool ok) override {
      auto ex = work;
      asio::post(ex, [self = this->shared_from_this(), ec, ok]() mutable {
        // The slot would otherwise keep this waiter's handler and run it on a later emit.
        if (self->slot.is_connected()) self->slot.clear();
        H h = std::move(self->handler);
        self->work = {};
        std::move(h)(ec, ok);
      });
    }
    H handler;
    asio::cancellation_slot slot;
    asio::any_io_executor work;
  };
  struct Job;

  void submit(const LoginKey& key, std::string_view pass, const std::string& hash, bool known,
              std::shared_ptr<Waiter> w);
  void run();

  const std::size_t limit_;
  Done done_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<std::shared_ptr<Job>> queue_;
  std::unordered_map<LoginKey, std::shared_ptr<Job>, LoginKeyHash> pending_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> hashed_{0};
};

}  // namespace kelp::proxysrv
