#include "platform/util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace kelp::util {

namespace {

std::mutex log_mu;

void writeAll(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[96];  // room for any int fields, so the format never truncates
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(32 + message.size());
  line.append(stamp).append(message).push_back('\n');
  // One write per line; the lock keeps a line whole even when the kernel splits a write.
  std::lock_guard<std::mutex> lock(log_mu);
  writeAll(line);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace kelp::util
