#pragma once

#include <chrono>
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

// When the current phase of a connection (header, write, idle) must be over.
struct Deadline {
  Clock::time_point At = Clock::time_point::max();
  void After(Clock::duration d) { At = Clock::now() + d; }
  void Clear() { At = Clock::time_point::max(); }
};

// Completes once the deadline has passed, following it as phases move it. Never throws;
// when cancelled (the race it is part of was won by the other side) it returns at once.
inline asio::awaitable<void> watch(const Deadline& d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Clock::now() < d.At) {
    timer.expires_at(d.At);
    auto [ec] = co_await timer.async_wait(use_result);
    if (ec == asio::error::operation_aborted) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

// Waits for d; never throws.
inline asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_result);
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
