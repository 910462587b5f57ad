#include "cmd/kelp-proxy/systemd.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace kelp::cmd {

void Notify(const char* state) { sd_notify(0, state); }

Result<int> HandedSocket() {
  const int n = sd_listen_fds(1);
  if (n < 0) return Error("socket activation: " + std::string(std::strerror(-n)));
  if (n == 0) return -1;
  if (n > 1) {
    return Error("socket activation: " + std::to_string(n) +
                 " sockets handed over, one listening TCP socket expected");
  }
  return SD_LISTEN_FDS_START;
}

bool AllTurning(asio::io_context& io, unsigned threads, std::chrono::milliseconds limit) {
  struct Round {
    std::mutex Mu;
    std::condition_variable Cv;
    unsigned Arrived = 0;
    bool Over = false;
  };
  auto r = std::make_shared<Round>();
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(io, [r, threads] {
      std::unique_lock<std::mutex> lock(r->Mu);
      if (r->Over) return;  // a late probe of a round already decided
      ++r->Arrived;
      r->Cv.notify_all();
      r->Cv.wait(lock, [&] { return r->Over || r->Arrived == threads; });
    });
  }
  std::unique_lock<std::mutex> lock(r->Mu);
  const bool all = r->Cv.wait_for(lock, limit, [&] { return r->Arrived == threads; });
  r->Over = true;
  r->Cv.notify_all();
  return all;
}

Watchdog::Watchdog(asio::io_context& io, unsigned threads) : io_(io), threads_(threads) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  thread_ = std::thread([this, usec] { run(std::chrono::microseconds(usec)); });
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run(std::chrono::microseconds period) {
  using std::chrono::milliseconds;
  // Two chances to pet within each half period; a round waits at most a second for the
  // threads, which a healthy io thread never makes it wait.
  const auto every = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(period / 4));
  const auto wait = std::min(milliseconds(1000), every);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    if (AllTurning(io_, threads_, wait)) Notify("WATCHDOG=1");
    lock.lock();
    stop_cv_.wait_for(lock, every, [this] { return stop_; });
  }
}

}  // namespace kelp::cmd
