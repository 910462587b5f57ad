#include "platform/httpclient/pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace kelp::httpclient {

namespace {

// An idle connection must have nothing to read: end of stream or stray bytes both mean the
// destination is done with it.
bool stillOpen(Conn& c) {
  if (!c.Sock.is_open() || !c.Buf.empty()) return false;
  char byte;
  ssize_t n = ::recv(c.Sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::unique_ptr<Conn> Pool::Take(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  std::unique_ptr<Conn> found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      std::unique_ptr<Conn> c = std::move(list.back());
      list.pop_back();
      if (stillOpen(*c)) {
        found = std::move(c);
        break;
      }
      stale.push_back(std::move(c));
    }
    if (list.empty()) idle_.erase(it);
  }
  return found;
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

std::unique_ptr<Conn> Pool::Waiter::Done() {
  std::lock_guard lock(pool_.mu_);
  if (waiting_) {
    waiting_ = false;
    auto it = pool_.waiting_.find(key_);
    it->second.remove(this);
    if (it->second.empty()) pool_.waiting_.erase(it);
  }
  return std::move(got_);
}

void Pool::Put(std::unique_ptr<Conn> c) {
  if (!c || !c->Sock.is_open()) return;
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
  if (static_cast<int>(list.size()) >= max_idle_) return;  // c closes as it goes
  list.push_back(std::move(c));
}

std::size_t Pool::IdleCount(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace kelp::httpclient
