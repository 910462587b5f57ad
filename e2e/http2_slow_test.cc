// The 120 s idle limit of HTTP/2 connections, against the built binary.

#include <gtest/gtest.h>

#include "e2e/h2client.h"
#include "e2e/harness.h"

namespace kelp::e2e {
namespace {

TEST(HTTP2SlowTest, IdleConnectionGetsGoAwayAfter120s) {
  std::string err;
  auto proxy = Proxy::Start(&err);
  ASSERT_TRUE(proxy) << err;
  auto c = H2Client::Dial(proxy->Port(), &err);
  ASSERT_TRUE(c) << err;
  ASSERT_TRUE(c->Start());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->RunUntil([&] { return c->GoAway; }, std::chrono::seconds(150)));
  const auto goaway = std::chrono::steady_clock::now();
  EXPECT_EQ(c->GoAwayCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  // Not before the limit; the loose lower bound only allows for the client's own start-up.
  EXPECT_GE(goaway - start, std::chrono::seconds(119));
  EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(proxy->Stop(), 0) << proxy->Stderr();
}

}  // namespace
}  // namespace kelp::e2e
