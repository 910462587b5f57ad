// The access log's drop report over more than a minute, against the built binary.

#include "e2e/accesslog_fixture.h"

namespace kelp::e2e {
namespace {

// A reader that stays stopped: the count keeps rising, reported once a minute at most.
TEST_F(AccessLogLifecycle, DropCountKeepsRisingOncePerMinute) {
  ASSERT_TRUE(StartWithStoppedReader());
  // Before the burst: the first drops are reported while it still runs.
  const auto first_at = std::chrono::steady_clock::now();
  EXPECT_EQ(Burst(6000), 6000);
  EXPECT_GT(DroppedLine(1, 5s), 0) << proxy_->Stderr();
  EXPECT_EQ(Burst(3000), 3000);
  EXPECT_EQ(DroppedLine(2, 50s), -1) << "a second line within the minute";
  EXPECT_GT(DroppedLine(2, 20s), 0) << proxy_->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - first_at, 59s);
  EXPECT_EQ(proxy_->Stop(), 0) << proxy_->Stderr();
}

}  // namespace
}  // namespace kelp::e2e
