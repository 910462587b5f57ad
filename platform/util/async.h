#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "asio.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/experimental/awaitable_operators.hpp"

namespace kelp {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Completion token that turns an operation's error into a value: auto [ec, n] = co_await ...
inline constexpr auto use_result = asio::experimental::as_tuple(asio::use_awaitable);

// The one way code here waits for time or for another piece of code on the same strand: one
// coroutine at a time waits until it is woken, until a time point passes, or until it is
// cancelled; it then checks why itself. Every time limit of the server is built on it.
//
// Its timer is armed lazily: a wait for a later time leaves a pending timer alone and re-arms
// it when it fires early, so moving a connection's limit forward on every request costs no
// timer work. Destroying an Alarm is safe while its timer is pending, not while a coroutine
// waits in it.
class Alarm {
 public:
  explicit Alarm(const asio::any_io_executor& ex);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Waits until Wake or WakeHere, until `until` has passed, or until the caller is cancelled.
  // Never throws.
  asio::awaitable<void> Wait(Clock::time_point until = Clock::time_point::max());
  // Resumes the waiter, if any, through the executor: safe from inside a callback.
  void Wake();
  // Resumes the waiter, if any, inside this call: no trip through the event loop. Must be the
  // caller's last step, since the waiter may run on to the end of its owner.
  void WakeHere();
  bool Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// When the current phase of a connection (header, write, idle) must be over.
struct Deadline {
  Clock::time_point At = Clock::time_point::max();
  void After(Clock::duration d) { At = Clock::now() + d; }
  void Clear() { At = Clock::time_point::max(); }
};

// Completes once the deadline has passed, following it as phases move it. Never throws;
// when cancelled (the race it is part of was won by the other side) it returns at once.
asio::awaitable<void> WhenPassed(const Deadline& d);

// Waits for d; never throws.
asio::awaitable<void> sleepFor(Clock::duration d);

// Starts an operation that completes through a handler with an error code first, and waits in
// alarm, as its one waiter, until it completes or `until` passes: its error code, or nullopt
// when the time came first, in which case it has been cancelled and has ended. No coroutine
// races it, so a step under a time limit costs no spawn.
template <typename Start>
asio::awaitable<std::optional<std::error_code>> RunUntil(Alarm& alarm, Clock::time_point until,
                                                         Start start) {
  bool done = false;
  std::error_code result;
  asio::cancellation_signal cancel;
  start(asio::bind_cancellation_slot(cancel.slot(),
                                     [&alarm, &done, &result](std::error_code ec, auto&&...) {
                                       done = true;
                                       result = ec;
                                       alarm.WakeHere();
                                     }));
  while (!done) {
    if (Clock::now() >= until) {
      cancel.emit(asio::cancellation_type::terminal);
      while (!done) co_await alarm.Wait();
      co_return std::nullopt;
    }
    co_await alarm.Wait(until);
  }
  co_return result;
}

// Runs op with a time limit; nullopt when the limit came first. Neither op nor sleepFor may
// throw: op must await with use_result.
template <typename T>
asio::awaitable<std::optional<T>> WithTimeout(asio::awaitable<T> op, Clock::duration limit) {
  auto r = co_await (std::move(op) || sleepFor(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

}  // namespace kelp
