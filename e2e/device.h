#pragma once

// A model of the small embedded web server of a switch, for tests and benchmarks: one thread,
// a short listen queue, one request served at a time with a fixed time per answer, and
// optionally "Connection: close" after every answer. A burst of connection attempts beyond its
// queue is dropped by the kernel, as on the real device.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelp::e2e {

class Device {
 public:
  struct Options {
    std::string Addr = "127.0.0.1";  // a loopback literal
    int Port = 0;                    // 0: a free one
    int Backlog = 4;
    std::chrono::milliseconds PerAnswer{20};
    bool CloseEach = true;
  };

  // Starts listening and serving; Port() is 0 when the address could not be bound.
  explicit Device(const Options& opts);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Authority() const;

  // The targets answered, in the order of the answers.
  std::vector<std::string> Answered() const;
  // Requests seen so far, answered or about to be.
  std::size_t Requests() const;
  // The most connections held at once: accepted and not yet closed, plus those that the
  // kernel completed and that wait in the listen queue.
  int PeakConnections() const;
  // Connections accepted so far.
  int Accepted() const;
  // Waits until n answers went out (at most limit); false on timeout.
  bool WaitAnswered(std::size_t n, std::chrono::milliseconds limit) const;

  // What the device serves: "/page" an HTML document that loads the 40 scripts "/a/N.js"
  // (N from 0 to 39, 5 KB to 50 KB, each counting itself in window.assetsLoaded), "/s/N" N
  // bytes of text, anything else a short text.
  static std::string Body(const std::string& target, std::string* content_type);
  static constexpr int kPageAssets = 40;

 private:
  void run();

  Options opts_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> answered_;
  std::size_t requests_ = 0;
  int peak_ = 0;
  int accepted_ = 0;
};

}  // namespace kelp::e2e
