#include "platform/httpclient/io.h"

#include <array>

#include "asio/experimental/deferred.hpp"
#include "asio/experimental/parallel_group.hpp"

namespace kelp::httpclient::io {

namespace {

asio::awaitable<Timed> runEntry(asio::awaitable<Outcome> op, Clock::time_point deadline) {
  // This coroutine's own cancellation is reported as a value, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await Run(std::move(op), deadline);
}

}  // namespace

asio::awaitable<Timed> Run(asio::awaitable<Outcome> op, Clock::time_point deadline) {
  Timed t;
  // A cancellation that arrived while no operation was pending still counts.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    t.Ec = asio::error::operation_aborted;
    t.Stopped = Stop::kCanceled;
    co_return t;
  }
  if (deadline == Clock::time_point::max()) {
    std::tie(t.Ec, t.N) = co_await std::move(op);
  } else {
    Deadline d;
    d.At = deadline;
    auto r = co_await (std::move(op) || watch(d));
    if (r.index() == 0) {
      std::tie(t.Ec, t.N) = std::get<0>(r);
    } else {
      t.Ec = asio::error::operation_aborted;
    }
  }
  if (t.Ec == asio::error::operation_aborted) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      t.Stopped = Stop::kCanceled;
    } else if (Clock::now() >= deadline) {
      t.Stopped = Stop::kDeadline;
    }
  }
  co_return t;
}

asio::awaitable<Timed> RunBound(asio::awaitable<Outcome> op, Clock::time_point deadline,
                                asio::cancellation_slot slot) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(ex, runEntry(std::move(op), deadline),
                                    asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

asio::awaitable<Timed> ReadSomeUntil(asio::ip::tcp::socket& s, asio::mutable_buffer buf,
                                     Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) co_return co_await Run(ReadSome(s, buf), deadline);
  Timed t;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    t.Ec = asio::error::operation_aborted;
    t.Stopped = Stop::kCanceled;
    co_return t;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever ends first cancels the other; both have ended when the group completes.
  auto [order, ec, n, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          s.async_read_some(buf, asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  t.Ec = ec;
  t.N = n;
  if (order[0] == 1 && !timer_ec) {
    t.Ec = asio::error::operation_aborted;
    t.Stopped = Stop::kDeadline;
  } else if (ec == asio::error::operation_aborted) {
    t.Stopped = Stop::kCanceled;
  }
  co_return t;
}

asio::awaitable<Outcome> Connect(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep) {
  auto [ec] = co_await s.async_connect(ep, use_result);
  co_return Outcome{ec, 0};
}

asio::awaitable<Outcome> ReadSome(asio::ip::tcp::socket& s, asio::mutable_buffer buf) {
  auto [ec, n] = co_await s.async_read_some(buf, use_result);
  co_return Outcome{ec, n};
}

asio::awaitable<Outcome> Write(asio::ip::tcp::socket& s, std::vector<asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(s, bufs, use_result);
  co_return Outcome{ec, n};
}

}  // namespace kelp::httpclient::io
