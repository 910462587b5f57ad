#pragma once

#include "asio.hpp"
#include "platform/util/async.h"

namespace kelp {

// For tests only: waits for d on a timer of its own; never throws. Cancelled (the other side of
// a race won), it returns at once.
inline asio::awaitable<void> sleepFor(Clock::duration d) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_result);
}

}  // namespace kelp
