#include "cmd/kelp-proxy/systemd.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace kelp::cmd {
namespace {

using namespace std::chrono_literals;

// A round succeeds while every io thread takes work, fails while one is stuck in a handler
// even though the others are free, and succeeds again once it is released.
TEST(WatchdogTest, AllTurningSeesAStuckThread) {
  constexpr unsigned kThreads = 3;
  asio::io_context io(kThreads);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });

  EXPECT_TRUE(AllTurning(io, kThreads, 2s));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(io, [released] { released.wait(); });
  EXPECT_FALSE(AllTurning(io, kThreads, 200ms));
  EXPECT_FALSE(AllTurning(io, kThreads, 200ms));
  release.set_value();
  EXPECT_TRUE(AllTurning(io, kThreads, 2s));

  work.reset();
  io.stop();
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace kelp::cmd
