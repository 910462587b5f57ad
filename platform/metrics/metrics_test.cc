#include "platform/metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kelp::metrics {
namespace {

using namespace std::chrono_literals;

bool hasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

http::RequestRecord record(int major, http::Outcome o, std::chrono::milliseconds took) {
  http::RequestRecord r;
  r.ProtoMajor = major;
  r.ProtoMinor = major == 2 ? 0 : 1;
  r.Result = o;
  r.HeadEnd = http::RequestRecord::Steady::now();
  r.AnswerEnd = r.HeadEnd + took;
  return r;
}

// Records from several threads land in the counters of their protocol and outcome, the
// histograms' buckets are cumulative, and the bytes add up.
TEST(RequestMetricsTest, CountsRecords) {
  RequestMetrics m;
  std::thread h2([&] {
    http::RequestRecord r = record(2, http::Outcome::kRelayed, 3ms);
    r.Upstream = 20ms;
    r.BytesIn = 10;
    r.BytesOut = 1000;
    m.RequestDone(r);
    m.RequestDone(record(2, http::Outcome::kClientGone, 2s));
  });
  h2.join();
  m.RequestDone(record(1, http::Outcome::kAuthMissing, 7ms));
  m.RequestDone(record(1, http::Outcome::kAuthMissing, 40s));
  http::RequestRecord unread = record(1, http::Outcome::kServerAnswer, 0ms);
  unread.HeadEnd = {};  // no head read: no duration
  m.RequestDone(unread);

  Facts f;
  f.Counters = util::SumCounters();
  f.Version = "1.2.3";
  f.CertNotAfter = 1900000000;
  const std::string t = m.Text(f);
  for (const char* line : {
           "kelp_requests_total{proto=\"http2\",outcome=\"relayed\"} 1",
           "kelp_requests_total{proto=\"http2\",outcome=\"client-gone\"} 1",
           "kelp_requests_total{proto=\"http1\",outcome=\"auth-missing\"} 2",
           "kelp_requests_total{proto=\"http1\",outcome=\"server-answer\"} 1",
           "kelp_requests_total{proto=\"http1\",outcome=\"relayed\"} 0",
           "kelp_request_duration_seconds_bucket{le=\"0.005\"} 1",
           "kelp_request_duration_seconds_bucket{le=\"0.01\"} 2",
           "kelp_request_duration_seconds_bucket{le=\"2.5\"} 3",
           "kelp_request_duration_seconds_bucket{le=\"30\"} 3",
           "kelp_request_duration_seconds_bucket{le=\"+Inf\"} 4",
           "kelp_request_duration_seconds_count 4",
           "kelp_request_duration_seconds_sum 42.01",
           "kelp_upstream_duration_seconds_bucket{le=\"0.01\"} 0",
           "kelp_upstream_duration_seconds_bucket{le=\"0.025\"} 1",
           "kelp_upstream_duration_seconds_count 1",
           "kelp_received_bytes_total 10",
           "kelp_sent_bytes_total 1000",
           "kelp_build_info{version=\"1.2.3\"} 1",
           "kelp_certificate_expiry_timestamp_seconds 1900000000",
           "# TYPE kelp_requests_total counter",
           "# TYPE kelp_request_duration_seconds histogram",
       }) {
    EXPECT_TRUE(hasLine(t, line)) << line << "\nin:\n" << t;
  }
}

TEST(RequestMetricsTest, ProcessFacts) {
  const ProcessFacts p = ReadProcess();
  EXPECT_GT(p.ResidentBytes, 0u);
  EXPECT_GT(p.OpenFDs, 2u);  // standard input, output and error at least
  EXPECT_GT(p.MaxFDs, p.OpenFDs);
  std::vector<int> more;
  for (int i = 0; i < 50; ++i) more.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadProcess().OpenFDs, p.OpenFDs + 50);
  for (int fd : more) ::close(fd);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(p.StartTime, now - 3600);
  EXPECT_LE(p.StartTime, now + 1);
}

}  // namespace
}  // namespace kelp::metrics
