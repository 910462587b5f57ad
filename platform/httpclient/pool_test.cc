// The pool's hand-over to waiting exchanges and its idle limit.

#include "platform/httpclient/pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kelp::httpclient {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  // An open socket is all Put looks at (Take would find it unconnected, hence stale).
  std::unique_ptr<UpstreamConn> conn(std::string key) {
    auto c = std::make_unique<UpstreamConn>(io_.get_executor(), std::move(key));
    c->Sock.open(asio::ip::tcp::v4());
    return c;
  }
  asio::io_context io_;
  Pool pool_{2};
};

TEST_F(PoolTest, ReturnedConnectionGoesToTheLongestWaitingExchangeFirst) {
  Pool::Waiter first(pool_, "a"), second(pool_, "a"), elsewhere(pool_, "b");
  auto c1 = conn("a"), c2 = conn("a"), c3 = conn("a");
  UpstreamConn* p1 = c1.get();
  UpstreamConn* p2 = c2.get();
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
  auto c = std::make_unique<UpstreamConn>(io_.get_executor(), "a");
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

// A pool owned by a shared_ptr, as the client's is, with connections that have a real peer.
class SharedPoolTest : public ::testing::Test {
 protected:
  struct Pair {
    std::unique_ptr<UpstreamConn> c;
    asio::ip::tcp::socket peer;
  };
  Pair connected(std::string key) {
    auto c = std::make_unique<UpstreamConn>(io_.get_executor(), std::move(key));
    c->Sock.connect(listener_.local_endpoint());
    return Pair{std::move(c), listener_.accept()};
  }
  static bool closedByPool(asio::ip::tcp::socket& peer) {
    char byte;
    std::error_code ec;
    peer.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor listener_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>(2);
};

TEST_F(SharedPoolTest, BeyondTheLimitStaysTakeableForAFewTurns) {
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(connected("a"));
  std::vector<UpstreamConn*> want;
  for (Pair& p : pairs) want.push_back(p.c.get());
  for (Pair& p : pairs) pool_->Put(std::move(p.c));
  EXPECT_EQ(pool_->IdleCount("a"), 2u);
  // The idle ones first, most recent first, then the one on its way out.
  std::vector<std::unique_ptr<UpstreamConn>> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool_->Take("a"));
  EXPECT_EQ(taken[0].get(), want[1]);
  EXPECT_EQ(taken[1].get(), want[0]);
  EXPECT_EQ(taken[2].get(), want[2]);
  EXPECT_EQ(pool_->Take("a"), nullptr);
  io_.run();  // its pending close finds it gone and leaves it alone
  EXPECT_TRUE(taken[2]->Sock.is_open());
}

TEST_F(SharedPoolTest, BeyondTheLimitIsClosedOnceItsTurnsHavePassed) {
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(connected("a"));
  for (Pair& p : pairs) pool_->Put(std::move(p.c));
  io_.run();
  EXPECT_TRUE(closedByPool(pairs[2].peer));
  EXPECT_EQ(pool_->IdleCount("a"), 2u);
  EXPECT_NE(pool_->Take("a"), nullptr);
  EXPECT_NE(pool_->Take("a"), nullptr);
  EXPECT_EQ(pool_->Take("a"), nullptr);
}

TEST_F(SharedPoolTest, PoolGoneFirstStillClosesWhatWasLeaving) {
  Pair p = connected("a");
  for (int i = 0; i < 2; ++i) pool_->Put(connected("a").c);
  pool_->Put(std::move(p.c));
  pool_.reset();  // the pending close outlives the pool and must not touch it
  io_.run();
  EXPECT_TRUE(closedByPool(p.peer));
}

// A pool with at most two connections per destination. A claim's order number is recorded
// when its wait completes; permits and handed connections are what a granted claim holds.
class LimitedPoolTest : public ::testing::Test {
 protected:
  struct Waiting {
    std::unique_ptr<Pool::Claim> claim;
    std::error_code ec = asio::error::would_block;  // until completed
  };
  std::unique_ptr<Pool::Claim> claim(const std::string& key) {
    std::shared_ptr<DestGate> gate;
    EXPECT_EQ(pool_->Take(key, gate), nullptr);
    return std::make_unique<Pool::Claim>(*pool_, std::move(gate), io_.get_executor());
  }
  // A claim that waits, completing into order when granted.
  std::unique_ptr<Waiting> wait(const std::string& key, std::vector<int>* order, int n,
                                asio::cancellation_slot slot = {}) {
    auto w = std::make_unique<Waiting>();
    w->claim = claim(key);
    EXPECT_FALSE(w->claim->Granted());
    w->claim->Start(asio::bind_cancellation_slot(slot, [w = w.get(), order, n](std::error_code ec) {
      w->ec = ec;
      order->push_back(n);
    }));
    return w;
  }
  // A connection holding the permit of a granted claim.
  std::unique_ptr<UpstreamConn> dialed(Pool::Claim& c, const std::string& key) {
    auto conn = std::make_unique<UpstreamConn>(io_.get_executor(), key);
    conn->Sock.open(asio::ip::tcp::v4());
    conn->Held = c.TakePermit();
    EXPECT_TRUE(conn->Held);
    return conn;
  }
  asio::io_context io_;
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>(2, 2);
};

TEST_F(LimitedPoolTest, BeyondTheLimitWaitersAreServedInArrivalOrder) {
  auto c1 = claim("a");
  auto c2 = claim("a");
  ASSERT_TRUE(c1->Granted());
  ASSERT_TRUE(c2->Granted());
  auto a1 = dialed(*c1, "a");
  auto a2 = dialed(*c2, "a");
  std::vector<int> order;
  auto w3 = wait("a", &order, 3);
  auto w4 = wait("a", &order, 4);
  auto w5 = wait("a", &order, 5);
  io_.run();
  EXPECT_TRUE(order.empty());  // two connections exist: nobody may dial

  // A returned connection goes to the oldest waiter, a closed one lets the next one dial.
  UpstreamConn* returned = a1.get();
  pool_->Put(std::move(a1));
  a2.reset();
  io_.restart();
  io_.run();
  EXPECT_EQ(order, (std::vector<int>{3, 4}));
  EXPECT_EQ(w3->ec, std::error_code());
  EXPECT_EQ(w3->claim->Conn().get(), returned);
  EXPECT_EQ(w4->claim->Conn(), nullptr);
  auto a4 = dialed(*w4->claim, "a");
  EXPECT_EQ(pool_->IdleCount("a"), 0u);  // handed over, never idle

  // Another destination is not held up by this one's queue.
  auto b = claim("b");
  EXPECT_TRUE(b->Granted());
}

TEST_F(LimitedPoolTest, WaiterThatLeavesCostsNothingAndPassesOnWhatItGot) {
  auto c1 = claim("a");
  auto c2 = claim("a");
  auto a1 = dialed(*c1, "a");
  auto a2 = dialed(*c2, "a");
  std::vector<int> order;
  asio::cancellation_signal stop;
  auto leaving = wait("a", &order, 3, stop.slot());
  auto next = wait("a", &order, 4);
  stop.emit(asio::cancellation_type::terminal);  // its client went away
  io_.run();
  EXPECT_EQ(order, std::vector<int>{3});
  EXPECT_EQ(leaving->ec, asio::error::operation_aborted);
  leaving.reset();
  a1.reset();  // the freed place goes past the one that left
  io_.restart();
  io_.run();
  EXPECT_EQ(order, (std::vector<int>{3, 4}));
  auto a4 = dialed(*next->claim, "a");

  // A claim destroyed with a connection it never took hands it to the next waiter.
  auto last = wait("a", &order, 5);
  auto keeper = wait("a", &order, 6);
  UpstreamConn* returned = a2.get();
  pool_->Put(std::move(a2));
  io_.restart();
  io_.run();
  EXPECT_EQ(order, (std::vector<int>{3, 4, 5}));
  last.reset();
  io_.restart();
  io_.run();
  EXPECT_EQ(order, (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(keeper->claim->Conn().get(), returned);
}

TEST_F(LimitedPoolTest, OnlyConnectionsThatCameBackBeforeAreAwaited) {
  auto c1 = claim("a");
  auto c2 = claim("a");
  auto a1 = dialed(*c1, "a");
  auto a2 = dialed(*c2, "a");
  auto c3 = claim("a");  // beyond the limit
  EXPECT_EQ(c3->MayReturn(), 0);  // fresh ones: whether they come back is unknown
  pool_->Put(std::move(a1));      // handed to the waiter, in use again
  auto back = c3->Conn();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(c3->MayReturn(), 1);
  back->Held.WontReturn();  // its next answer ends it
  EXPECT_EQ(c3->MayReturn(), 0);
  pool_->Put(std::move(back));  // what an answer ended never counts again
  EXPECT_EQ(c3->MayReturn(), 0);
}

// A closed connection's read area goes to a later connection, never to two living ones, and
// only when it is large enough; releasing the kept ones leaves those in use alone.
TEST(ReadAreaTest, ClosedConnectionsAreaServesTheNextOneAlone) {
  ReleaseKeptAreas();  // whatever earlier tests left
  asio::io_context io;
  constexpr std::size_t kSize = 32 * 1024;
  auto a = std::make_unique<UpstreamConn>(io.get_executor(), "a");
  auto b = std::make_unique<UpstreamConn>(io.get_executor(), "a");
  char* area_a = a->ReadArea(kSize);
  char* area_b = b->ReadArea(kSize);
  ASSERT_NE(area_a, area_b);
  EXPECT_EQ(a->ReadArea(kSize), area_a);  // kept for the connection's life
  a.reset();
  b.reset();

  auto c = std::make_unique<UpstreamConn>(io.get_executor(), "b");
  auto d = std::make_unique<UpstreamConn>(io.get_executor(), "b");
  char* area_c = c->ReadArea(kSize);
  char* area_d = d->ReadArea(kSize);
  EXPECT_NE(area_c, area_d);
  for (char* got : {area_c, area_d}) EXPECT_TRUE(got == area_a || got == area_b);
  area_c[kSize - 1] = 'c';  // the whole area is there to write
  area_d[kSize - 1] = 'd';
  EXPECT_EQ(area_c[kSize - 1], 'c');

  // A larger read needs a larger area; the smaller one goes back for others.
  char* larger = c->ReadArea(2 * kSize);
  EXPECT_NE(larger, area_c);
  larger[2 * kSize - 1] = 'x';
  auto e = std::make_unique<UpstreamConn>(io.get_executor(), "c");
  EXPECT_EQ(e->ReadArea(kSize), area_c);

  d.reset();
  ReleaseKeptAreas();
  area_c[kSize - 1] = 'e';  // still mapped for the connection that has it
  larger[0] = 'c';
  EXPECT_EQ(area_c[kSize - 1], 'e');
  auto f = std::make_unique<UpstreamConn>(io.get_executor(), "d");
  char* fresh = f->ReadArea(kSize);
  fresh[kSize - 1] = 'f';
  EXPECT_NE(fresh, area_c);
}

}  // namespace
}  // namespace kelp::httpclient
