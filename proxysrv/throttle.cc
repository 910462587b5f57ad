#include "proxysrv/throttle.h"

#include <string>

#include "platform/util/duration.h"
#include "platform/util/ip.h"
#include "platform/util/quote.h"
#include "platform/util/url.h"

namespace kelp::proxysrv {

Result<ThrottleLimit> ParseThrottle(std::string_view name, std::string_view text) {
  const std::string prefix = "proxysrv: " + std::string(name) + "=" + util::Quote(text) + ": ";
  const Error syntax(prefix + "want N/DURATION, N failed logins from 1 and a duration above 0, " +
                     "e.g. 10/1m");
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 7) return syntax;
  int n = 0;
  for (char c : text.substr(0, slash)) {
    if (c < '0' || c > '9') return syntax;
    n = n * 10 + (c - '0');
  }
  Result<util::Duration> d = util::ParseDuration(text.substr(slash + 1));
  if (!d.Ok()) return Error(prefix + d.Err().Message());
  if (n < 1 || d->count() <= 0) return syntax;
  return ThrottleLimit{.Failures = n, .Window = *d};
}

std::size_t Throttle::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

Throttle::Throttle(ThrottleLimit limit, std::size_t max_addresses)
    : limit_(limit), max_(max_addresses) {}

std::optional<Throttle::Key> Throttle::keyOf(std::string_view remote) {
  Result<std::pair<std::string, std::string>> hp = util::SplitHostPort(remote);
  std::optional<util::IP> ip = util::ParseIP(hp.Ok() ? std::string_view(hp->first) : remote);
  if (!ip) return std::nullopt;
  // One person's IPv6 network is a /64: counting whole addresses would give each of its
  // 2^64 addresses its own failures.
  if (!util::IsIPv4Mapped(*ip)) std::fill(ip->begin() + 8, ip->end(), 0);
  return *ip;
}

std::optional<Throttle::Clock::duration> Throttle::refusedLocked(const Key& key,
                                                                 Clock::time_point now) {
  auto it = windows_.find(key);
  if (it == windows_.end() || it->second.Failures < limit_.Failures) return std::nullopt;
  const Clock::duration gone = now - it->second.Start;
  if (gone >= limit_.Window) return std::nullopt;
  refused_.fetch_add(1, std::memory_order_relaxed);
  return std::chrono::duration_cast<Clock::duration>(limit_.Window) - gone;
}

std::optional<Throttle::Clock::duration> Throttle::Refused(std::string_view remote,
                                                           Clock::time_point now) {
  const std::optional<Key> key = keyOf(remote);
  if (!key) return std::nullopt;
  std::lock_guard lock(mu_);
  return refusedLocked(*key, now);
}

Throttle::Ahead Throttle::CountAhead(std::string_view remote, Clock::time_point now) {
  const std::optional<Key> key = keyOf(remote);
  if (!key) return {};
  std::lock_guard lock(mu_);
  if (std::optional<Clock::duration> left = refusedLocked(*key, now)) {
    return {.Refused = left, .Window = std::nullopt};
  }
  return {.Refused = std::nullopt, .Window = failedLocked(*key, now)};
}

void Throttle::popOldest() {
  auto it = windows_.find(order_.front().first);
  if (it != windows_.end() && it->second.Start == order_.front().second) windows_.erase(it);
  order_.pop_front();
}

void Throttle::dropEnded(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().second >= limit_.Window) popOldest();
}

std::optional<Throttle::Clock::time_point> Throttle::Failed(std::string_view remote,
                                                           Clock::time_point now) {
  const std::optional<Key> key = keyOf(remote);
  if (!key) return std::nullopt;
  std::lock_guard lock(mu_);
  return failedLocked(*key, now);
}

Throttle::Clock::time_point Throttle::failedLocked(const Key& key, Clock::time_point now) {
  dropEnded(now);
  auto it = windows_.find(key);
  if (it != windows_.end() && now - it->second.Start < limit_.Window) {
    ++it->second.Failures;
    return it->second.Start;
  }
  if (it != windows_.end()) windows_.erase(it);
  while (windows_.size() >= max_ && !order_.empty()) popOldest();
  windows_.emplace(key, Window{.Start = now, .Failures = 1});
  order_.emplace_back(key, now);
  return now;
}

void Throttle::Refund(std::string_view remote, Clock::time_point start) {
  const std::optional<Key> key = keyOf(remote);
  if (!key) return;
  std::lock_guard lock(mu_);
  auto it = windows_.find(*key);
  if (it == windows_.end() || it->second.Start != start || it->second.Failures == 0) return;
  // A window whose only failures were taken back never started; its entry in order_ is
  // skipped when it comes up.
  if (--it->second.Failures == 0) windows_.erase(it);
}

std::size_t Throttle::Addresses() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace kelp::proxysrv
