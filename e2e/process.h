#pragma once

// Runs a child program with a controlled argument vector and environment for end-to-end
// tests: its standard error (and output) is collected, it can be signalled and waited for
// with a limit, and it is killed when the handle goes away.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelp::e2e {

// The built binary under test (KELP_PROXY_BIN), or "" when unset.
std::string ProxyBin();

// This test process's environment without any KELP_PROXY_ entry, followed by extra
// ("NAME=value"). A child started with it reads only the variables a test sets.
std::vector<std::string> CleanEnv(const std::vector<std::string>& extra = {});

class Process {
 public:
  // Starts the program at path with exactly argv (argv[0] included; may be empty) and env.
  // Standard input is /dev/null. Returns nullptr and fills *err on failure.
  static std::unique_ptr<Process> Spawn(const std::string& path,
                                        const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, std::string* err);
  ~Process();  // SIGKILL and reap when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // What the child wrote so far.
  std::string Stderr() const;
  std::string Stdout() const;
  // Waits until text appears in standard error; false when limit passed first.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds limit) const;

  // Sends sig unless the child has been reaped; false when it could not be sent.
  bool Signal(int sig);
  // Waits at most limit for the end. The exit status, 128 + the signal number when a signal
  // ended it, or nullopt while it still runs. Once ended, all its output has been collected.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  Process() = default;
  void collect(int out_fd, int err_fd);

  int pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string stdout_;
  std::string stderr_;
};

}  // namespace kelp::e2e
