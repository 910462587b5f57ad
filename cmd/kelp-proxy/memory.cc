/*
 * Decides from readings of the CPU clock when a burst is over, and gives back the memory it left
 * free.
 */
#include "cmd/kelp-proxy/memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include "platform/httpclient/pool.h"

namespace kelp::cmd {

bool TrimPolicy::Tick(std::chrono::microseconds cpu) {
  const std::chrono::microseconds used = cpu - last_;
  last_ = cpu;
  if (used >= kBusy) {
    busy_ = true;
    quiet_ = 0;
    return false;
  }
  // After a busy tick, two quiet ones take quiet_ to 1 and then 2, which is kQuietTicks, so the
  // second says trim.
  if (!busy_ || ++quiet_ < kQuietTicks) return false;
  busy_ = false;
  quiet_ = 0;
  return true;
}

std::chrono::microseconds ProcessCPU() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return std::chrono::microseconds(0);
  auto us = [](const timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

void TrimHeap() {
  httpclient::ReleaseKeptAreas();
  malloc_trim(0);
}

}  // namespace kelp::cmd
