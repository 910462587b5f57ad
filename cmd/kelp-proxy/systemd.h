#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "asio.hpp"
#include "platform/util/error.h"

namespace kelp::cmd {

// Tells the service manager of a state change ("READY=1", "STOPPING=1") when it asked for
// that (NOTIFY_SOCKET); nothing otherwise.
void Notify(const char* state);

// The listening socket the service manager handed over (LISTEN_FDS for this process), -1 when
// none; an error when more than one came. Takes the variables out of the environment, so
// call it once, before other threads start.
Result<int> HandedSocket();

// Whether each of io's threads took up a probe within limit: threads probes are posted, and
// each holds its thread until all have started, so they run on that many different threads.
// A thread stuck in a handler never takes one.
bool AllTurning(asio::io_context& io, unsigned threads, std::chrono::milliseconds limit);

// Pets the service manager's watchdog (WATCHDOG_USEC) from a thread of its own, a quarter of
// the period apart, but only after a round of AllTurning succeeded: a hung io thread lets it
// fire. Does nothing when no watchdog was asked for.
class Watchdog {
 public:
  Watchdog(asio::io_context& io, unsigned threads);
  ~Watchdog();  // Stop
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void Stop();

 private:
  void run(std::chrono::microseconds period);

  asio::io_context& io_;
  const unsigned threads_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kelp::cmd
