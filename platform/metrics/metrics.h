#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/record.h"
#include "platform/util/counters.h"

namespace kelp::metrics {

// What the process knows about itself at a scrape (the standard process_* metrics).
struct ProcessFacts {
  double CPUSeconds = 0;
  uint64_t ResidentBytes = 0;
  uint64_t VirtualBytes = 0;
  uint64_t OpenFDs = 0;
  uint64_t MaxFDs = 0;
  double StartTime = 0;  // seconds since the epoch
};

// Reads them from /proc and the resource limits; a fact that cannot be read stays 0.
ProcessFacts ReadProcess();

// Facts a scrape shows beside the counters.
struct Facts {
  util::CounterValues Counters{};
  ProcessFacts Process;
  std::optional<int64_t> CertNotAfter;  // the certificate's notAfter, seconds since the epoch
  std::string_view Version;
  std::optional<uint64_t> AccessLogDropped;  // set while the access log is on
  std::optional<uint64_t> AuthThrottled;     // set while the brake on guessing is on
};

// The request counters and histograms, fed by the server with every answered request on the
// io thread that served it: each request adds to that thread's own counters. Its slots are
// reserved in the process's counter table at construction.
class RequestMetrics final : public http::RequestObserver {
 public:
  // Upper bounds of the duration histograms' buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

  RequestMetrics();
  void RequestDone(const http::RequestRecord& r) override;

  // The exposition text (format 0.0.4) of every metric.
  std::string Text(const Facts& f) const;

 private:
  static constexpr std::size_t kProtos = 2;
  static constexpr std::size_t kOutcomes = 10;
  // Per histogram: one count per bucket, one beyond the last, and the sum in nanoseconds.
  static constexpr std::size_t kHistSlots = kBuckets.size() + 2;

  std::size_t requestSlot(std::size_t proto, http::Outcome o) const;
  void observe(std::size_t hist, std::chrono::nanoseconds d) const;

  std::size_t requests_;          // kProtos x kOutcomes
  std::size_t request_duration_;  // kHistSlots
  std::size_t upstream_duration_; // kHistSlots
  std::size_t bytes_in_;
  std::size_t bytes_out_;
  std::array<int64_t, kBuckets.size()> bucket_ns_;
};

}  // namespace kelp::metrics
