#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/record.h"
#include "platform/util/error.h"

namespace kelp::cmd {

// Bounds of the access log's queue and how its writer gathers records; tests shrink them.
struct AccessLogLimits {
  std::size_t MaxRecords = 4096;            // queued and not yet taken by the writer
  std::size_t MaxBytes = 2 * 1024 * 1024;
  std::size_t FlushBytes = 256 * 1024;      // wakes the writer before the gathering ends
  std::chrono::milliseconds Gather{25};     // the writer waits this long for more records
  std::chrono::seconds ReportEvery{60};     // at most one "dropped" line per this
};

// The access log: one JSON line per answered request, written by a thread of its own to
// standard output or an appended file. Requests only queue their line; a full queue drops it
// and counts the drop. Never destroyed while the process runs.
class AccessLog final : public http::RequestObserver {
 public:
  // setting "-" is standard output, anything else a file path, opened for appending and
  // created with mode 0640. Fails with "open PATH: reason". Start must follow.
  static Result<std::unique_ptr<AccessLog>> Open(std::string_view setting,
                                                 AccessLogLimits limits = {});
  ~AccessLog() override;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Starts the writer and the thread that reports drops on standard error. Threads inherit
  // the caller's signal mask.
  void Start();
  // Formats r and queues its line; called on io threads, never blocks on the sink.
  void RequestDone(const http::RequestRecord& r) override;
  // Asks the writer to open the file again (after it was renamed); nothing for standard
  // output. A failure is logged and the old file kept.
  void Reopen();
  // Writes what is queued, waiting at most limit for the sink, and joins the threads that
  // have ended. True when everything queued was written; else it may be called again.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(1));
  // After a Stop that failed: lets the threads still stuck on their sinks run on unjoined,
  // as the process ends. The object must then never be destroyed.
  void Abandon();
  // Records dropped since the start: queue full or the sink failed.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  AccessLog(std::string path, int fd, AccessLogLimits limits);
  void writerLoop();
  void reporterLoop();
  // Writes all of data to the sink; the records it could not write count as dropped.
  void writeOut(const std::string& data);
  void reopenNow();

  const std::string path_;  // empty: standard output
  int fd_;                  // writer thread only, after Start
  const AccessLogLimits limits_;
  std::atomic<uint64_t> dropped_{0};

  std::mutex mu_;
  std::condition_variable wake_;  // the writer: records, a flush, a reopen, the stop
  std::condition_variable done_;  // Stop: the writer or the reporter has ended
  std::string pending_;           // guarded by mu_: whole lines
  std::size_t pending_records_ = 0;
  bool writer_idle_ = false;      // waiting for a first record; a producer wakes it
  bool gathering_ = false;        // waiting for more; a producer past FlushBytes wakes it
  bool reopen_ = false;
  bool stopping_ = false;
  bool writer_done_ = false;

  std::condition_variable report_wake_;  // guarded by mu_ as well
  bool reporter_done_ = false;
  bool started_ = false;

  std::thread writer_;
  std::thread reporter_;
};

}  // namespace kelp::cmd
