#include "platform/util/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/util/async_testing.h"

namespace kelp {
namespace {

using namespace std::chrono_literals;

// Runs fn as a coroutine on io; done says when it has returned. The lambda is kept until
// then: its coroutine refers to its captures.
struct Spawned {
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
};
template <typename F>
Spawned spawn(asio::io_context& io, F fn) {
  Spawned s;
  auto kept = std::make_shared<F>(std::move(fn));
  asio::co_spawn(io, (*kept)(), [d = s.done, kept](std::exception_ptr e) {
    EXPECT_FALSE(e);
    *d = true;
  });
  return s;
}

TEST(AlarmTest, WakesAtTheLimitNotBefore) {
  asio::io_context io;
  Alarm alarm(io.get_executor());
  // Each wait asks for a different limit; the second moves it later, which leaves the armed
  // timer alone until it fires and re-arms.
  struct Case {
    const char* what;
    Clock::duration first, second;
  };
  const Case cases[] = {
      {"limit moved later", 20ms, 60ms},
      {"limit moved earlier", 60ms, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Clock::time_point> returned;
    Clock::time_point second_at;
    auto s = spawn(io, [&]() -> asio::awaitable<void> {
      // Woken before its limit: the timer stays armed for the first limit.
      const Clock::time_point first_at = Clock::now() + c.first;
      asio::post(io, [&] { alarm.Wake(); });
      co_await alarm.Wait(first_at);
      EXPECT_LT(Clock::now(), first_at);
      second_at = Clock::now() + c.second;
      co_await alarm.Wait(second_at);
      returned = Clock::now();
    });
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(*s.done);
    EXPECT_GE(*returned, second_at);
  }
}

TEST(AlarmTest, StaleTimerDoesNotWakeAWaitWithoutLimit) {
  asio::io_context io;
  Alarm alarm(io.get_executor());
  auto s = spawn(io, [&]() -> asio::awaitable<void> {
    asio::post(io, [&] { alarm.Wake(); });
    co_await alarm.Wait(Clock::now() + 10ms);  // woken at once; the timer stays armed
    co_await alarm.Wait();                     // no limit: only Wake may end it
  });
  io.run_for(100ms);
  EXPECT_FALSE(*s.done);
  EXPECT_TRUE(alarm.Waiting());
  alarm.Wake();
  io.run_for(1s);
  EXPECT_TRUE(*s.done);
}

TEST(AlarmTest, WakeHereResumesInsideTheCall) {
  asio::io_context io;
  Alarm alarm(io.get_executor());
  int step = 0;
  auto s = spawn(io, [&]() -> asio::awaitable<void> {
    co_await alarm.Wait();
    step = 1;
  });
  io.run_for(10ms);
  ASSERT_TRUE(alarm.Waiting());
  alarm.WakeHere();
  EXPECT_EQ(step, 1);  // before any further turn of the event loop
  EXPECT_FALSE(alarm.Waiting());
  // A wake with nobody waiting is lost, not kept for the next wait.
  alarm.Wake();
  alarm.WakeHere();
  io.run_for(10ms);
  EXPECT_TRUE(*s.done);
}

TEST(AlarmTest, CancellationEndsTheWait) {
  asio::io_context io;
  Alarm alarm(io.get_executor());
  auto s = spawn(io, [&]() -> asio::awaitable<void> {
    // The race's other side wins; the alarm's wait is cancelled and returns.
    auto r = co_await (alarm.Wait() || sleepFor(10ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(alarm.Waiting());
    auto r2 = co_await (alarm.Wait(Clock::now() + 10ms) || sleepFor(1h));
    EXPECT_EQ(r2.index(), 0u);
  });
  io.run_for(5s);
  EXPECT_TRUE(*s.done);
}

TEST(AlarmTest, DestroyedWithItsTimerPending) {
  asio::io_context io;
  auto s = spawn(io, [&]() -> asio::awaitable<void> {
    auto alarm = std::make_unique<Alarm>(io.get_executor());
    asio::post(io, [&] { alarm->Wake(); });
    co_await alarm->Wait(Clock::now() + 20ms);
    alarm.reset();  // its timer still waits for the 20 ms; its handler must not touch it
    co_await sleepFor(50ms);
  });
  io.run_for(5s);
  EXPECT_TRUE(*s.done);
}

TEST(AlarmTest, WaiterEndsWithItsContext) {
  // An object whose own coroutine waits in its Alarm, the coroutine owning the object: only the
  // context's shutdown can free it, as it frees the handlers of pending operations.
  struct Owner {
    explicit Owner(const asio::any_io_executor& ex) : alarm(ex) {}
    Alarm alarm;
  };
  std::weak_ptr<Owner> weak;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>(io.get_executor());
    weak = owner;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
          co_await o->alarm.Wait();
        }(std::move(owner)),
        asio::detached);
    io.run_for(10ms);
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

TEST(AlarmTest, EveryWaiterWakes) {
  // Two coroutines of one owner wait at once (a second writer queued behind the first); each
  // wake reaches both, and each limit only its own waiter.
  asio::io_context io;
  Alarm alarm(io.get_executor());
  int woken = 0;
  auto a = spawn(io, [&]() -> asio::awaitable<void> {
    co_await alarm.Wait();
    ++woken;
  });
  auto b = spawn(io, [&]() -> asio::awaitable<void> {
    co_await alarm.Wait(Clock::now() + 1h);
    ++woken;
    const Clock::time_point limit = Clock::now() + 20ms;
    co_await alarm.Wait(limit);
    EXPECT_GE(Clock::now(), limit);
    ++woken;
  });
  io.run_for(10ms);
  alarm.WakeHere();
  EXPECT_EQ(woken, 2);
  io.run_for(1s);
  EXPECT_TRUE(*a.done);
  EXPECT_TRUE(*b.done);
  EXPECT_EQ(woken, 3);
}

// A step is a timer wait here: it completes by itself after `takes`.
TEST(StepTest, EndsWithTheFirstOfItsOutcomes) {
  struct Case {
    const char* what;
    bool attempt_finishes;
    Clock::duration takes, limit;
    Clock::duration cancel_after;  // zero: never
    bool cancel_coroutine;         // the awaiting coroutine rather than the slot
    std::error_code want;
  };
  const Case cases[] = {
      {"done at once by the attempt", true, 1h, 1h, {}, false, {}},
      {"completes before the limit", false, 5ms, 1h, {}, false, {}},
      {"limit first", false, 1h, 10ms, {}, false, asio::error::timed_out},
      {"limit already passed", false, 5ms, -1ms, {}, false, asio::error::timed_out},
      {"slot cancelled", false, 1h, 1h, 10ms, false, asio::error::operation_aborted},
      {"awaiting coroutine cancelled", false, 1h, 1h, 10ms, true, asio::error::operation_aborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Alarm alarm(io.get_executor());
    asio::steady_timer op(io, c.takes);
    asio::cancellation_signal slot_signal, coro_signal;
    bool started = false, returned = false;
    std::error_code got;
    auto step = [&]() -> asio::awaitable<void> {
      got = co_await Step(
          alarm, Clock::now() + c.limit,
          [&] { return c.attempt_finishes ? std::error_code() : NoAttempt(); },
          [&](auto done) {
            started = true;
            op.async_wait(std::move(done));
          },
          c.cancel_coroutine ? asio::cancellation_slot() : slot_signal.slot());
      // Nothing of the step is left pending.
      EXPECT_EQ(op.cancel(), 0u);
      returned = true;
      io.stop();  // the alarm's timer may still wait for its limit
    };
    asio::co_spawn(io, step(), asio::bind_cancellation_slot(coro_signal.slot(), asio::detached));
    asio::steady_timer canceller(io, c.cancel_after);
    if (c.cancel_after != Clock::duration::zero()) {
      canceller.async_wait([&](std::error_code) {
        (c.cancel_coroutine ? coro_signal : slot_signal).emit(asio::cancellation_type::terminal);
      });
    }
    io.run_for(5s);
    ASSERT_TRUE(returned);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(started, !c.attempt_finishes && c.limit > Clock::duration::zero());
  }
}

}  // namespace
}  // namespace kelp
