#include "cmd/kelp-proxy/accesslog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cmd/kelp-proxy/logline.h"
#include "platform/util/log.h"

namespace kelp::cmd {

namespace {

// Opens path for appending; a file it creates gets mode 0640 whatever the umask. -1 and errno
// on failure.
int openAppend(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
  if (fd >= 0) {
    ::fchmod(fd, 0640);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return ::open(path.c_str(), kFlags);
}

Error openError(const std::string& path) {
  return Error("open " + path + ": " + std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<AccessLog>> AccessLog::Open(std::string_view setting,
                                                   AccessLogLimits limits) {
  std::string path;
  int fd = STDOUT_FILENO;
  if (setting != "-") {
    path = std::string(setting);
    fd = openAppend(path);
    if (fd < 0) return openError(path);
  }
  // A reader that goes away must not end the proxy: the write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(path), fd, limits));
}

AccessLog::AccessLog(std::string path, int fd, AccessLogLimits limits)
    : path_(std::move(path)), fd_(fd), limits_(limits) {
  // At its usual largest from the start: a buffer this size is mapped apart, not taken from
  // the heap of the io thread that first grows it, and is never grown and moved there.
  pending_.reserve(limits_.FlushBytes);
}

AccessLog::~AccessLog() {
  if (Stop()) {
    if (!path_.empty()) ::close(fd_);
  } else {
    // A writer still stuck on its sink is left running; its file stays open for it.
    Abandon();
  }
}

void AccessLog::Start() {
  started_ = true;
  writer_ = std::thread([this] { writerLoop(); });
  reporter_ = std::thread([this] { reporterLoop(); });
}

void AccessLog::RequestDone(const http::RequestRecord& r) {
  // Formatted outside the lock, in a buffer each io thread keeps.
  const std::string_view line = FormatRecord(r);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || pending_records_ >= limits_.MaxRecords ||
        pending_.size() + line.size() > limits_.MaxBytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const bool was_empty = pending_.empty();
    pending_.append(line);
    ++pending_records_;
    wake = (writer_idle_ && was_empty) || (gathering_ && pending_.size() >= limits_.FlushBytes);
  }
  if (wake) wake_.notify_one();
}

void AccessLog::Reopen() {
  if (path_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reopen_ = true;
  }
  wake_.notify_one();
}

bool AccessLog::Stop(std::chrono::milliseconds limit) {
  if (!started_) return true;
  bool writer_done = false;
  bool reporter_done = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    wake_.notify_one();
    report_wake_.notify_one();
    const auto until = std::chrono::steady_clock::now() + limit;
    writer_done = done_.wait_until(lock, until, [this] { return writer_done_; });
    reporter_done = done_.wait_until(lock, until, [this] { return reporter_done_; });
  }
  if (writer_done && writer_.joinable()) writer_.join();
  if (reporter_done && reporter_.joinable()) reporter_.join();
  return writer_done;
}

void AccessLog::Abandon() {
  if (writer_.joinable()) writer_.detach();
  if (reporter_.joinable()) reporter_.detach();
}

void AccessLog::writerLoop() {
  std::string out;
  out.reserve(limits_.FlushBytes);  // swapped with pending_: see the constructor
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (pending_.empty() && !reopen_ && !stopping_) {
      writer_idle_ = true;
      wake_.wait(lock);
      writer_idle_ = false;
    }
    if (reopen_) {
      reopen_ = false;
      lock.unlock();
      reopenNow();
      lock.lock();
      continue;
    }
    if (pending_.empty()) break;  // stopping, and everything is out
    // Many records per write: the first one waits a little for those that follow.
    if (!stopping_ && pending_.size() < limits_.FlushBytes) {
      gathering_ = true;
      wake_.wait_for(lock, limits_.Gather, [this] {
        return stopping_ || reopen_ || pending_.size() >= limits_.FlushBytes;
      });
      gathering_ = false;
    }
    out.swap(pending_);
    pending_records_ = 0;
    lock.unlock();
    writeOut(out);
    out.clear();
    // A burst's buffer is not kept for good.
    if (out.capacity() > limits_.FlushBytes * 2) {
      std::string().swap(out);
      out.reserve(limits_.FlushBytes);
    }
    lock.lock();
  }
  writer_done_ = true;
  done_.notify_all();
}

void AccessLog::writeOut(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == data.size()) return;
  // Lines not written whole are lost; a line cut in the middle counts too.
  const uint64_t lost = static_cast<uint64_t>(
      std::count(data.begin() + static_cast<std::ptrdiff_t>(done), data.end(), '\n'));
  dropped_.fetch_add(lost, std::memory_order_relaxed);
}

void AccessLog::reopenNow() {
  const int fd = openAppend(path_);
  if (fd < 0) {
    util::Log("kelp-proxy: access log: " + openError(path_).Message());
    return;
  }
  ::close(fd_);
  fd_ = fd;
}

void AccessLog::reporterLoop() {
  using Clock = std::chrono::steady_clock;
  uint64_t reported = 0;
  Clock::time_point next = Clock::now();  // the first drops are reported at once
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    report_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    const uint64_t dropped = Dropped();
    if (stopping_ || dropped == reported || Clock::now() < next) continue;
    lock.unlock();
    util::Log("kelp-proxy: access log: dropped " + std::to_string(dropped - reported) +
              " records");
    lock.lock();
    reported = dropped;
    next = Clock::now() + limits_.ReportEvery;
  }
  reporter_done_ = true;
  done_.notify_all();
}

}  // namespace kelp::cmd
