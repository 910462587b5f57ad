#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

#include "asio.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/experimental/awaitable_operators.hpp"

namespace kelp {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Completion token that turns an operation's error into a value: auto [ec, n] = co_await ...
inline constexpr auto use_result = asio::experimental::as_tuple(asio::use_awaitable);

// Where the coroutines of one owner (a client connection, an HTTP/2 stream, an upstream
// exchange) wait for time or for another piece of code on the same strand: each waits until
// it is woken, until its time point passes, or until it is cancelled, and checks why itself.
// Every time limit of the server is built on it: each socket step through Step; the phases of
// a connection (HTTP/1's wait for a head, HTTP/2's lifecycle) as waits with their time.
//
// Its one timer is armed lazily: a wait for a later time leaves a pending timer alone and
// re-arms it when it fires early, so moving a connection's limit forward on every request
// costs no timer work. Destroying an Alarm is safe while its timer is pending, not while a
// coroutine waits in it.
class Alarm {
 public:
  explicit Alarm(const asio::any_io_executor& ex);
  ~Alarm();
  // Moves an Alarm nobody waits in, for an owner that hands its steps on (an exchange to its
  // answer body).
  Alarm(Alarm&& other) noexcept = default;
  Alarm& operator=(Alarm&&) = delete;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Waits until Wake or WakeHere, until `until` has passed, or until the caller is cancelled.
  // Never throws.
  asio::awaitable<void> Wait(Clock::time_point until = Clock::time_point::max());
  // Resumes every waiter through the executor: safe from inside a callback.
  void Wake();
  // Resumes every waiter inside this call: no trip through the event loop. Must be the
  // caller's last step, since a waiter may run on to the end of its owner.
  void WakeHere();
  bool Waiting() const;
  const asio::any_io_executor& Executor() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The attempt of a step that cannot be done at once.
inline std::error_code NoAttempt() { return asio::error::would_block; }

namespace detail {

struct StepState {
  StepState(Alarm& a, std::size_t* n) : alarm(&a), transferred(n) {}
  Alarm* alarm;
  std::size_t* transferred;
  std::error_code result;
  bool done = false;
  asio::cancellation_signal cancel;
};

// The completion handler of a step's asynchronous operation.
struct StepDone {
  StepState* s;
  void operator()(std::error_code ec, std::size_t n = 0) const {
    s->result = ec;
    if (s->transferred != nullptr) *s->transferred += n;
    s->done = true;
    s->alarm->WakeHere();
  }
};

bool Cancelled(const asio::cancellation_state& cs);

}  // namespace detail

// One step of an owner's I/O under its alarm, the one way a step gets a time limit. `attempt`
// may finish it at once (a non-blocking read or write): it returns would_block when it did
// not, else the step's outcome. Otherwise `start(handler)` begins the asynchronous step, whose
// handler wakes the alarm, on the alarm's executor. Ends with the step's own error,
// `timed_out` when `at` passed first, or `operation_aborted` when `slot` or the awaiting
// coroutine was cancelled; in the last two cases the step has been cancelled and has ended.
// With `transferred`, the asynchronous step adds the bytes it moved there. Never throws.
//
// Per step it costs the attempt and, only when that does not finish it, a wait in the
// owner's alarm (whose timer is armed only for a time earlier than it already waits for).
template <typename Attempt, typename Start>
asio::awaitable<std::error_code> Step(Alarm& alarm, Clock::time_point at, Attempt attempt,
                                      Start start, asio::cancellation_slot slot = {},
                                      std::size_t* transferred = nullptr) {
  if (detail::Cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return asio::error::operation_aborted;
  }
  if (Clock::now() >= at) co_return asio::error::timed_out;
  if (std::error_code ec = attempt(); ec != asio::error::would_block) co_return ec;
  detail::StepState st(alarm, transferred);
  bool aborted = false;
  // The operation's cancellation is emitted once: a second emit could reach a handler left
  // behind by an operation that has completed since.
  bool emitted = false;
  if (slot.is_connected()) {
    slot.assign([&st, &aborted, &emitted](asio::cancellation_type type) {
      if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
      if (st.done || emitted) return;
      aborted = emitted = true;
      st.cancel.emit(asio::cancellation_type::terminal);
    });
  }
  start(asio::bind_executor(alarm.Executor(),
                            asio::bind_cancellation_slot(st.cancel.slot(), detail::StepDone{&st})));
  bool timed_out = false;
  while (!st.done) {
    if (Clock::now() >= at) {
      timed_out = true;
      break;
    }
    co_await alarm.Wait(at);
    if (!st.done && detail::Cancelled(co_await asio::this_coro::cancellation_state)) {
      aborted = true;
      break;
    }
  }
  if (!st.done) {
    // Cancelled or late: the operation is cancelled and waited for, since it refers to this
    // frame. The awaiting coroutine may be cancelled itself; its waits must not throw now.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!emitted) {
      emitted = true;
      st.cancel.emit(asio::cancellation_type::terminal);
    }
    while (!st.done) co_await alarm.Wait();
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  if (slot.is_connected()) slot.clear();
  if (aborted) co_return asio::error::operation_aborted;
  if (timed_out) co_return asio::error::timed_out;
  co_return st.result;
}

}  // namespace kelp
