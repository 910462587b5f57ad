#pragma once

#include <chrono>

namespace kelp::cmd {

// When to give the heap's free memory back to the system. glibc keeps what a burst has freed
// (a flood of streams, many connections at once) in its arenas, so without a trim the RSS stays
// at the burst's height. Fed the process's CPU time once a second, it says trim once the
// process has been quiet for kQuietTicks ticks after a busy one, and not again until it has
// been busy again: under steady load the trimmed pages would only be faulted back in.
class TrimPolicy {
 public:
  // CPU time within one tick from which the process counts as busy.
  static constexpr std::chrono::microseconds kBusy{20000};
  static constexpr int kQuietTicks = 2;

  // cpu: the process's CPU time so far. True when the heap should be trimmed now.
  bool Tick(std::chrono::microseconds cpu);

 private:
  std::chrono::microseconds last_{0};
  bool busy_ = false;  // busy since the last trim
  int quiet_ = 0;      // quiet ticks in a row since then
};

// CPU time of the process so far, all threads, user and system.
std::chrono::microseconds ProcessCPU();

// Returns the heap's free pages to the system, and the read areas that closed upstream
// connections left for later ones. Takes each arena's lock in turn, so it belongs on a thread
// that serves no connection.
void TrimHeap();

}  // namespace kelp::cmd
