/*
 * Checks the trim decision against rows of per-tick CPU use, and the process clock against real
 * work.
 */
#include "cmd/kelp-proxy/memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelp::cmd {
namespace {

TEST(TrimPolicyTest, TrimsOnceWhenQuietAfterBusy) {
  struct Case {
    const char* name;
    std::vector<int> used_ms;  // CPU time used in each tick
    std::vector<int> trims;    // the ticks that say trim
  };
  const Case cases[] = {
      {"start-up work is a burst too", {30, 0, 0, 0}, {2}},
      {"never busy, never trimmed", {5, 0, 1, 0, 19}, {}},
      {"steady load is never trimmed", {50, 50, 50, 50, 50}, {}},
      {"one quiet tick within load is not enough", {50, 1, 50, 1, 50, 1}, {}},
      {"a burst is trimmed once", {50, 1, 1, 1, 1, 1}, {2}},
      {"each burst once", {50, 1, 1, 60, 2, 3, 0}, {2, 5}},
      {"just at the threshold counts as busy", {20, 19, 19}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrimPolicy p;
    std::chrono::microseconds cpu{0};
    std::vector<int> got;
    for (std::size_t i = 0; i < c.used_ms.size(); ++i) {
      // Tick takes the running total, so the amounts are summed: {30, 0, 0, 0} is fed as 30, 30,
      // 30, 30 ms and trims at index 2.
      cpu += std::chrono::milliseconds(c.used_ms[i]);
      if (p.Tick(cpu)) got.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(got, c.trims);
  }
}

// The policy sees work only if the clock it is fed counts it.
TEST(TrimPolicyTest, ProcessCPUCountsWork) {
  const auto before = ProcessCPU();
  // Bounds the loop by wall time, so a CPU clock that stands still fails the expectation instead
  // of hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // volatile keeps the compiler from dropping a loop whose result nobody reads.
  volatile unsigned long spin = 0;
  while (ProcessCPU() - before < std::chrono::milliseconds(10) &&
         std::chrono::steady_clock::now() < give_up) {
    spin = spin + 1;
  }
  EXPECT_GE(ProcessCPU() - before, std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace kelp::cmd
