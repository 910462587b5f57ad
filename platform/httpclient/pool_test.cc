// The pool's hand-over to waiting exchanges and its idle limit.

#include "platform/httpclient/pool.h"

#include <gtest/gtest.h>

namespace kelp::httpclient {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  // An open socket is all Put looks at (Take would find it unconnected, hence stale).
  std::unique_ptr<Conn> conn(std::string key) {
    auto c = std::make_unique<Conn>(io_.get_executor(), std::move(key));
    c->Sock.open(asio::ip::tcp::v4());
    return c;
  }
  asio::io_context io_;
  Pool pool_{2};
};

TEST_F(PoolTest, ReturnedConnectionGoesToTheLongestWaitingExchangeFirst) {
  Pool::Waiter first(pool_, "a"), second(pool_, "a"), elsewhere(pool_, "b");
  auto c1 = conn("a"), c2 = conn("a"), c3 = conn("a");
  Conn* p1 = c1.get();
  Conn* p2 = c2.get();
  pool_.Put(std::move(c1));
  pool_.Put(std::move(c2));
  pool_.Put(std::move(c3));
  EXPECT_EQ(pool_.IdleCount("a"), 1u);  // only the third had nobody waiting
  EXPECT_EQ(first.Done().get(), p1);
  EXPECT_EQ(second.Done().get(), p2);
  EXPECT_EQ(elsewhere.Done(), nullptr);  // another destination's connection never goes there
}

TEST_F(PoolTest, StoppedWaiterGetsNothingAndTheIdleLimitHolds) {
  Pool::Waiter gone(pool_, "a");
  EXPECT_EQ(gone.Done(), nullptr);
  for (int i = 0; i < 3; ++i) pool_.Put(conn("a"));
  EXPECT_EQ(gone.Done(), nullptr);
  EXPECT_EQ(pool_.IdleCount("a"), 2u);  // the third was closed
}

TEST_F(PoolTest, WaiterLeftWithoutTakingClosesWhatItWasHanded) {
  asio::ip::tcp::acceptor listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto c = std::make_unique<Conn>(io_.get_executor(), "a");
  c->Sock.connect(listener.local_endpoint());
  asio::ip::tcp::socket peer = listener.accept();
  {
    Pool::Waiter w(pool_, "a");
    pool_.Put(std::move(c));
  }
  EXPECT_EQ(pool_.IdleCount("a"), 0u);
  char byte;
  std::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);  // closed, neither kept idle nor leaked
}

}  // namespace
}  // namespace kelp::httpclient
