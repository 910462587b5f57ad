#include "platform/util/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelp::util {
namespace {

// Counts from threads that have ended and from threads still running add up, and a reused row
// keeps what its earlier thread counted.
TEST(CountersTest, SumsOverThreadsLiveAndEnded) {
  const std::size_t slot = ReserveCounters(2);
  const uint64_t before = SumCounters()[slot];
  std::vector<std::thread> ended;
  for (int t = 0; t < 8; ++t) {
    ended.emplace_back([slot] {
      for (int i = 0; i < 1000; ++i) CounterAdd(slot);
      CounterAdd(slot + 1, 5);
    });
  }
  for (std::thread& t : ended) t.join();
  // A second wave takes over the rows of the first.
  std::thread again([slot] { CounterAdd(slot, 7); });
  again.join();
  CounterAdd(slot, 3);
  const CounterValues sum = SumCounters();
  EXPECT_EQ(sum[slot] - before, 8u * 1000 + 7 + 3);
  EXPECT_EQ(sum[slot + 1], 8u * 5);
}

}  // namespace
}  // namespace kelp::util
