#include "platform/util/counters.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kelp::util {

namespace {

// One thread's counters, alone on their cache lines. Written by its one owner thread only,
// so an add is a plain load and store; relaxed atomics let the summing thread read them.
struct alignas(64) Row {
  std::array<std::atomic<uint64_t>, kCounterSlots> V{};
};

struct Rows {
  std::mutex Mu;
  std::vector<Row*> All;   // never freed: a row keeps its counts after its thread ends
  std::vector<Row*> Free;  // rows of ended threads, handed to the next new thread
  std::size_t Reserved = static_cast<std::size_t>(Stat::kCount);
};

Rows& rows() {
  static Rows* r = new Rows;  // used by threads that may outlive static destruction
  return *r;
}

thread_local Row* t_row = nullptr;

// Hands the row back when its thread ends.
struct RowReturn {
  ~RowReturn() {
    if (t_row == nullptr) return;
    Rows& r = rows();
    std::lock_guard<std::mutex> lock(r.Mu);
    r.Free.push_back(t_row);
    t_row = nullptr;
  }
};

Row* takeRow() {
  thread_local RowReturn give_back;
  Rows& r = rows();
  std::lock_guard<std::mutex> lock(r.Mu);
  if (!r.Free.empty()) {
    t_row = r.Free.back();
    r.Free.pop_back();
  } else {
    t_row = new Row;
    r.All.push_back(t_row);
  }
  return t_row;
}

}  // namespace

void CounterAdd(std::size_t slot, uint64_t n) {
  Row* row = t_row != nullptr ? t_row : takeRow();
  std::atomic<uint64_t>& c = row->V[slot];
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::size_t ReserveCounters(std::size_t n) {
  Rows& r = rows();
  std::lock_guard<std::mutex> lock(r.Mu);
  if (r.Reserved + n > kCounterSlots) std::abort();
  std::size_t first = r.Reserved;
  r.Reserved += n;
  return first;
}

CounterValues SumCounters() {
  CounterValues sum{};
  Rows& r = rows();
  std::lock_guard<std::mutex> lock(r.Mu);
  for (const Row* row : r.All) {
    for (std::size_t i = 0; i < kCounterSlots; ++i) {
      sum[i] += row->V[i].load(std::memory_order_relaxed);
    }
  }
  return sum;
}

}  // namespace kelp::util
