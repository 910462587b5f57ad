#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace kelp::metrics {

namespace {

constexpr std::string_view kProtoNames[] = {"http1", "http2"};
constexpr http::Outcome kAllOutcomes[] = {
    http::Outcome::kRelayed,        http::Outcome::kAuthMissing,
    http::Outcome::kAuthBad,        http::Outcome::kAuthThrottled,
    http::Outcome::kNotAbsolute,    http::Outcome::kDestForbidden,
    http::Outcome::kUpstreamFailed, http::Outcome::kUpstreamTimeout,
    http::Outcome::kClientGone,     http::Outcome::kServerAnswer,
};

// The shortest text that reads back as v; Prometheus's own words for the infinities.
std::string number(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

class Writer {
 public:
  void Head(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

uint64_t gauge(const util::CounterValues& c, util::Stat in, util::Stat out) {
  const uint64_t a = c[static_cast<std::size_t>(in)];
  const uint64_t b = c[static_cast<std::size_t>(out)];
  // Rows are summed one after the other, so a close counted on a later row than its open
  // may be seen without it.
  return a > b ? a - b : 0;
}

uint64_t stat(const util::CounterValues& c, util::Stat s) {
  return c[static_cast<std::size_t>(s)];
}

// Seconds since the epoch at which this process started, from its start in clock ticks
// after boot and the boot time.
double startTime() {
  char buf[1024];
  std::size_t len = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "re")) {
    len = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
  }
  buf[len] = '\0';
  // Field 22; the command name (field 2) may hold spaces, so count from its closing ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 22 && *p != '\0'; ++p) {
    if (*p == ' ') ++field;
  }
  const unsigned long long ticks = std::strtoull(p, nullptr, 10);
  unsigned long long btime = 0;
  if (FILE* f = std::fopen("/proc/stat", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "btime %llu", &btime) == 1) break;
    }
    std::fclose(f);
  }
  const long hz = sysconf(_SC_CLK_TCK);
  if (btime == 0 || hz <= 0) return 0;
  return static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

}  // namespace

ProcessFacts ReadProcess() {
  ProcessFacts p;
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    p.CPUSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(f, "%llu %llu", &size, &resident) == 2) {
      const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
      p.VirtualBytes = size * page;
      p.ResidentBytes = resident * page;
    }
    std::fclose(f);
  }
  // Newer kernels give the count as the directory's size, without listing ten thousand
  // entries (milliseconds at that many connections); older ones give 0 and are listed.
  struct stat st{};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
    p.OpenFDs = static_cast<uint64_t>(st.st_size);
  } else if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++p.OpenFDs;
    }
    closedir(d);
    if (p.OpenFDs > 0) --p.OpenFDs;  // the directory's own
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) p.MaxFDs = lim.rlim_cur;
  static const double start = startTime();
  p.StartTime = start;
  return p;
}

RequestMetrics::RequestMetrics()
    : requests_(util::ReserveCounters(kProtos * kOutcomes)),
      request_duration_(util::ReserveCounters(kHistSlots)),
      upstream_duration_(util::ReserveCounters(kHistSlots)),
      bytes_in_(util::ReserveCounters(1)),
      bytes_out_(util::ReserveCounters(1)) {
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    bucket_ns_[i] = static_cast<int64_t>(kBuckets[i] * 1e9);
  }
}

std::size_t RequestMetrics::requestSlot(std::size_t proto, http::Outcome o) const {
  return requests_ + proto * kOutcomes + static_cast<std::size_t>(o);
}

void RequestMetrics::observe(std::size_t hist, std::chrono::nanoseconds d) const {
  const int64_t ns = std::max<int64_t>(0, d.count());
  std::size_t b = 0;
  while (b < bucket_ns_.size() && ns > bucket_ns_[b]) ++b;
  util::CounterAdd(hist + b);
  util::CounterAdd(hist + kHistSlots - 1, static_cast<uint64_t>(ns));
}

void RequestMetrics::RequestDone(const http::RequestRecord& r) {
  const std::size_t proto = r.ProtoMajor == 2 ? 1 : 0;
  util::CounterAdd(requestSlot(proto, r.Result));
  if (r.HeadEnd != http::RequestRecord::Steady::time_point{} && r.AnswerEnd >= r.HeadEnd) {
    observe(request_duration_, r.AnswerEnd - r.HeadEnd);
  }
  if (r.Upstream) observe(upstream_duration_, *r.Upstream);
  if (r.BytesIn != 0) util::CounterAdd(bytes_in_, r.BytesIn);
  if (r.BytesOut != 0) util::CounterAdd(bytes_out_, r.BytesOut);
}

std::string RequestMetrics::Text(const Facts& f) const {
  const util::CounterValues& c = f.Counters;
  Writer w;
  w.Head("kelp_requests_total", "counter", "Requests answered, by client protocol and outcome.");
  for (std::size_t p = 0; p < kProtos; ++p) {
    for (http::Outcome o : kAllOutcomes) {
      w.Sample("kelp_requests_total",
               "proto=\"" + std::string(kProtoNames[p]) + "\",outcome=\"" +
                   std::string(http::OutcomeName(o)) + "\"",
               c[requestSlot(p, o)]);
    }
  }
  auto histogram = [&](std::string_view name, std::string_view help, std::size_t first) {
    w.Head(name, "histogram", help);
    const std::string n(name);
    uint64_t total = 0;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      total += c[first + b];
      w.Sample(n + "_bucket", "le=\"" + number(kBuckets[b]) + "\"", total);
    }
    total += c[first + kBuckets.size()];
    w.Sample(n + "_bucket", "le=\"+Inf\"", total);
    w.Sample(n + "_sum", "", number(static_cast<double>(c[first + kHistSlots - 1]) / 1e9));
    w.Sample(n + "_count", "", total);
  };
  histogram("kelp_request_duration_seconds",
            "Time from a request's head read to the end of its answer.", request_duration_);
  histogram("kelp_upstream_duration_seconds",
            "Time from the start of an exchange with a destination to its answer head.",
            upstream_duration_);
  w.Head("kelp_received_bytes_total", "counter", "Request body bytes read from clients.");
  w.Sample("kelp_received_bytes_total", "", c[bytes_in_]);
  w.Head("kelp_sent_bytes_total", "counter", "Answer body bytes written to clients.");
  w.Sample("kelp_sent_bytes_total", "", c[bytes_out_]);

  w.Head("kelp_client_connections", "gauge",
         "Open client connections past their TLS handshake, by protocol.");
  w.Sample("kelp_client_connections", "proto=\"http1\"",
           gauge(c, util::Stat::kH1ConnOpened, util::Stat::kH1ConnClosed));
  w.Sample("kelp_client_connections", "proto=\"http2\"",
           gauge(c, util::Stat::kH2ConnOpened, util::Stat::kH2ConnClosed));
  w.Head("kelp_tls_handshakes_total", "counter", "TLS handshakes with clients, by result.");
  w.Sample("kelp_tls_handshakes_total", "result=\"ok\"", stat(c, util::Stat::kHandshakeOk));
  w.Sample("kelp_tls_handshakes_total", "result=\"failed\"",
           stat(c, util::Stat::kHandshakeFailed));
  w.Head("kelp_upstream_dials_total", "counter", "New connections opened to destinations.");
  w.Sample("kelp_upstream_dials_total", "", stat(c, util::Stat::kUpstreamDials));
  w.Head("kelp_upstream_reuses_total", "counter",
         "Exchanges that took an idle destination connection from the pool.");
  w.Sample("kelp_upstream_reuses_total", "", stat(c, util::Stat::kUpstreamReuses));
  w.Head("kelp_upstream_idle_connections", "gauge", "Idle destination connections in the pool.");
  w.Sample("kelp_upstream_idle_connections", "",
           gauge(c, util::Stat::kUpstreamIdleIn, util::Stat::kUpstreamIdleOut));

  if (f.AccessLogDropped) {
    w.Head("kelp_access_log_dropped_total", "counter",
           "Access log records dropped because the queue to the writer was full.");
    w.Sample("kelp_access_log_dropped_total", "", *f.AccessLogDropped);
  }
  if (f.AuthThrottled) {
    w.Head("kelp_auth_throttled_total", "counter",
           "Requests answered 429 because their address used up its failed logins.");
    w.Sample("kelp_auth_throttled_total", "", *f.AuthThrottled);
  }
  if (f.CertNotAfter) {
    w.Head("kelp_certificate_expiry_timestamp_seconds", "gauge",
           "When the served certificate expires (its notAfter), seconds since the epoch.");
    w.Sample("kelp_certificate_expiry_timestamp_seconds", "", std::to_string(*f.CertNotAfter));
  }
  w.Head("kelp_build_info", "gauge", "The running build; always 1.");
  w.Sample("kelp_build_info", "version=\"" + std::string(f.Version) + "\"", 1);

  const ProcessFacts& p = f.Process;
  w.Head("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  w.Sample("process_cpu_seconds_total", "", number(p.CPUSeconds));
  w.Head("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.Sample("process_resident_memory_bytes", "", p.ResidentBytes);
  w.Head("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  w.Sample("process_virtual_memory_bytes", "", p.VirtualBytes);
  w.Head("process_open_fds", "gauge", "Number of open file descriptors.");
  w.Sample("process_open_fds", "", p.OpenFDs);
  w.Head("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  w.Sample("process_max_fds", "", p.MaxFDs);
  w.Head("process_start_time_seconds", "gauge",
         "Start time of the process since the epoch in seconds.");
  w.Sample("process_start_time_seconds", "", number(p.StartTime));
  return w.Take();
}

}  // namespace kelp::metrics
