#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/util/error.h"

namespace kelp::proxysrv {

// Failed logins allowed per client address within one window.
struct ThrottleLimit {
  int Failures = 0;
  std::chrono::nanoseconds Window{0};
};

// Parses "N/DURATION" (DURATION as for -timeout, e.g. 10/1m, 5/30s); name is the variable's
// name for the message.
Result<ThrottleLimit> ParseThrottle(std::string_view name, std::string_view text);

// The brake on guessing: counts failed logins per client address (IPv6 per /64) in a fixed
// window that starts at the address's first failure. Shared by every io thread; each call
// takes a short lock. The table holds at most a fixed number of addresses; when it is full the
// window that started first goes.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxAddresses = 16384;

  explicit Throttle(ThrottleLimit limit, std::size_t max_addresses = kMaxAddresses);

  // The time left in the address's window when it has used up its failures (the request is
  // then refused unchecked, and counted), else nullopt. remote is "IP:port" or "[IP]:port".
  std::optional<Clock::duration> Refused(std::string_view remote, Clock::time_point now);
  // Counts a failed login of the address; returns the start of the window it counted in
  // (nullopt for a remote that is no address).
  std::optional<Clock::time_point> Failed(std::string_view remote, Clock::time_point now);
  // What a slow check gets from the brake, in one step: Refused when the address has used up
  // its failures (as Refused gives it), else the window its failure was counted in ahead.
  struct Ahead {
    std::optional<Clock::duration> Refused;
    std::optional<Clock::time_point> Window;
  };
  Ahead CountAhead(std::string_view remote, Clock::time_point now);
  // Takes back a failure counted ahead of a check that then passed or did not happen: a slow
  // check counts first, so that checks already running count against the limit. `start` is
  // what Failed returned; a window that has since ended is left alone.
  void Refund(std::string_view remote, Clock::time_point start);
  // Requests refused so far.
  uint64_t RefusedCount() const { return refused_.load(std::memory_order_relaxed); }
  std::size_t Addresses() const;

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Window {
    Clock::time_point Start;
    int Failures = 0;
  };
  static std::optional<Key> keyOf(std::string_view remote);
  // With mu_ held: the window that started first goes (or its stale entry); windows ended.
  void popOldest();
  void dropEnded(Clock::time_point now);
  // With mu_ held.
  std::optional<Clock::duration> refusedLocked(const Key& key, Clock::time_point now);
  Clock::time_point failedLocked(const Key& key, Clock::time_point now);

  const ThrottleLimit limit_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Window, KeyHash> windows_;
  // Windows in the order they started, which is the order they end in; an entry whose window
  // has since restarted is skipped when it comes up.
  std::deque<std::pair<Key, Clock::time_point>> order_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace kelp::proxysrv
