#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelp::util {

// Counters of the whole process, kept per thread and summed when read: an Add touches only
// the calling thread's own row, so counting costs no lock and no cache line shared with
// another thread. A thread's row outlives it (the next new thread takes it over), so nothing
// counted is lost.
inline constexpr std::size_t kCounterSlots = 192;

// The slots of the layers below the metrics; the metrics reserve theirs after these.
enum class Stat : std::size_t {
  kHandshakeOk,
  kHandshakeFailed,
  kH1ConnOpened,
  kH1ConnClosed,
  kH2ConnOpened,
  kH2ConnClosed,
  kUpstreamDials,
  kUpstreamReuses,
  kUpstreamIdleIn,   // a connection went idle into the pool
  kUpstreamIdleOut,  // and left it, taken or closed
  kCount,
};

// Adds n to slot on the calling thread's row.
void CounterAdd(std::size_t slot, uint64_t n = 1);
inline void Count(Stat s, uint64_t n = 1) { CounterAdd(static_cast<std::size_t>(s), n); }

// Reserves n consecutive slots for the whole process and returns the first; aborts when the
// table is full (a fixed set of metrics, so that is a build fault).
std::size_t ReserveCounters(std::size_t n);

using CounterValues = std::array<uint64_t, kCounterSlots>;
// Every slot summed over all rows; takes the lock that new threads take for their rows.
CounterValues SumCounters();

}  // namespace kelp::util
