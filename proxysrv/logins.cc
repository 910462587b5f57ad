#include "proxysrv/logins.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kelp::proxysrv {

namespace {

constexpr int kHashNice = 19;

}  // namespace

std::size_t LoginKeyHash::operator()(const LoginKey& k) const {
  // The key is already a keyed hash: any of its words is as good as a hash of it.
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

SuccessCache::SuccessCache(std::size_t capacity, Clock::duration ttl)
    : capacity_(capacity), ttl_(ttl) {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    throw std::runtime_error("no random bytes for the login cache key");
  }
}

LoginKey SuccessCache::Key(std::string_view name, std::string_view pass) const {
  // The name's length first, so no name and password pair reads as another.
  const uint64_t len = name.size();
  unsigned char msg[sizeof len + kMaxPassword * 2 + 2];
  LoginKey out{};
  const std::size_t n = sizeof len + name.size() + pass.size();
  std::string big;  // names and passwords too long for the stack area, never in the hot path
  unsigned char* p = msg;
  if (n > sizeof msg) {
    big.resize(n);
    p = reinterpret_cast<unsigned char*>(big.data());
  }
  std::memcpy(p, &len, sizeof len);
  std::memcpy(p + sizeof len, name.data(), name.size());
  std::memcpy(p + sizeof len + name.size(), pass.data(), pass.size());
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), p, n, out.data(), &out_len);
  OPENSSL_cleanse(p, n);
  return out;
}

void SuccessCache::dropEnded(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().second >= ttl_) {
    auto it = checked_.find(order_.front().first);
    if (it != checked_.end() && it->second == order_.front().second) checked_.erase(it);
    order_.pop_front();
  }
}

bool SuccessCache::Hit(const LoginKey& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = checked_.find(key);
  return it != checked_.end() && now - it->second < ttl_;
}

void SuccessCache::Add(const LoginKey& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  dropEnded(now);
  if (auto it = checked_.find(key); it != checked_.end()) {
    it->second = now;
  } else {
    while (checked_.size() >= capacity_ && !order_.empty()) {
      auto old = checked_.find(order_.front().first);
      if (old != checked_.end() && old->second == order_.front().second) checked_.erase(old);
      order_.pop_front();
    }
    checked_.emplace(key, now);
  }
  order_.emplace_back(key, now);
}

struct HashPool::Job {
  LoginKey Key;
  std::string Pass;
  const std::string* Hash = nullptr;
  bool Known = false;
  std::vector<std::shared_ptr<Waiter>> Waiters;
};

HashPool::HashPool(unsigned threads, std::size_t queue_limit, Done done)
    : limit_(queue_limit), done_(std::move(done)) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  for (auto& [key, job] : pending_) {
    OPENSSL_cleanse(job->Pass.data(), job->Pass.size());
    for (auto& w : job->Waiters) {
      if (!w->Claimed.exchange(true)) w->Finish(asio::error::operation_aborted, false);
    }
  }
}

std::size_t HashPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void HashPool::submit(const LoginKey& key, std::string_view pass, const std::string& hash,
                      bool known, std::shared_ptr<Waiter> w) {
  std::unique_lock lock(mu_);
  if (auto it = pending_.find(key); it != pending_.end()) {
    it->second->Waiters.push_back(std::move(w));
    return;
  }
  if (queue_.size() >= limit_ || stop_) {
    lock.unlock();
    if (!w->Claimed.exchange(true)) w->Finish(asio::error::try_again, false);
    return;
  }
  auto job = std::make_shared<Job>();
  job->Key = key;
  job->Pass.assign(pass);
  job->Hash = &hash;
  job->Known = known;
  job->Waiters.push_back(std::move(w));
  pending_.emplace(key, job);
  queue_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
}

void HashPool::run() {
  // Stop signals belong to the main thread's sigwait, even when this thread started first.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_setname_np(pthread_self(), "kelp-hash");
  // A hash holds its core for milliseconds; at a lower priority an io thread that wakes takes
  // the core at once, so a wave of logins does not add to every other request's latency.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kHashNice);
  auto scratch = std::make_unique<crypt_data>();
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      bool waited_for = false;
      for (const auto& w : job->Waiters) waited_for |= !w->Claimed.load();
      if (!waited_for) {
        // Every request that wanted it has gone: nobody needs the answer.
        pending_.erase(job->Key);
        OPENSSL_cleanse(job->Pass.data(), job->Pass.size());
        continue;
      }
    }
    const bool match = VerifyPassword(job->Pass, *job->Hash, *scratch);
    OPENSSL_cleanse(job->Pass.data(), job->Pass.size());
    hashed_.fetch_add(1, std::memory_order_relaxed);
    const bool ok = job->Known && match;
    if (done_) done_(job->Key, ok);
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      pending_.erase(job->Key);
      waiters = std::move(job->Waiters);
    }
    for (auto& w : waiters) {
      if (!w->Claimed.exchange(true)) w->Finish({}, ok);
    }
  }
}

}  // namespace kelp::proxysrv
