#include "proxysrv/logins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "platform/util/async.h"

namespace kelp::proxysrv {
namespace {

using namespace std::chrono_literals;
using CacheClock = SuccessCache::Clock;

std::string hashOf(const char* prefix, unsigned long cost, const char* pass) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt), nullptr);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pass, salt, data.get(), sizeof *data);
  return out ? out : "";
}

TEST(SuccessCacheTest, KeysAndLifetime) {
  SuccessCache c(/*capacity=*/3, /*ttl=*/5min);
  EXPECT_EQ(c.Key("ann", "pw"), c.Key("ann", "pw"));
  EXPECT_NE(c.Key("ann", "pw"), c.Key("ann", "pX"));
  EXPECT_NE(c.Key("an", "npw"), c.Key("ann", "pw")) << "the split between name and password";
  EXPECT_NE(SuccessCache().Key("ann", "pw"), c.Key("ann", "pw")) << "each cache its own key";

  const CacheClock::time_point t0 = CacheClock::now();
  const LoginKey ann = c.Key("ann", "pw");
  EXPECT_FALSE(c.Hit(ann, t0));
  c.Add(ann, t0);
  EXPECT_TRUE(c.Hit(ann, t0 + 4min));
  EXPECT_FALSE(c.Hit(c.Key("ann", "wrong"), t0 + 1s)) << "a wrong password is no hit";
  EXPECT_FALSE(c.Hit(ann, t0 + 5min)) << "five minutes from its check, however often hit";

  // Full: the oldest entry goes first.
  c.Add(c.Key("a", "1"), t0 + 1s);
  c.Add(c.Key("b", "2"), t0 + 2s);
  c.Add(c.Key("c", "3"), t0 + 3s);
  c.Add(c.Key("d", "4"), t0 + 4s);
  EXPECT_FALSE(c.Hit(ann, t0 + 5s));
  EXPECT_FALSE(c.Hit(c.Key("a", "1"), t0 + 5s));
  EXPECT_TRUE(c.Hit(c.Key("b", "2"), t0 + 5s));
  EXPECT_TRUE(c.Hit(c.Key("d", "4"), t0 + 5s));
}

// An io thread running a context, for waits on the pool.
class PoolTest : public testing::Test {
 protected:
  void SetUp() override {
    hash_ = hashOf("$2y$", 8, "right");  // some 15 ms a check
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
  }

  struct Outcome {
    std::error_code ec;
    bool ok = false;
    std::thread::id ran_on;
    Clock::duration took{};
  };
  // Starts a check on the io thread; what it gave, once it completes.
  std::shared_ptr<std::optional<Outcome>> start(HashPool& pool, const char* pass, bool known,
                                                asio::cancellation_slot slot = {},
                                                const char* name = "ann") {
    auto out = std::make_shared<std::optional<Outcome>>();
    asio::post(io_, [=, this, &pool] {
      const Clock::time_point t0 = Clock::now();
      pool.Verify(cache_.Key(name, pass), pass, hash_, known,
                  asio::bind_cancellation_slot(
                      slot, asio::bind_executor(io_, [out, t0](std::error_code ec, bool ok) {
                        *out = Outcome{ec, ok, std::this_thread::get_id(), Clock::now() - t0};
                      })));
    });
    return out;
  }
  bool waitAll(const std::vector<std::shared_ptr<std::optional<Outcome>>>& outs) {
    const Clock::time_point until = Clock::now() + 20s;
    for (;;) {
      bool all = true;
      std::promise<void> turn;
      // Read on the io thread, where the outcomes are written.
      asio::post(io_, [&] {
        for (const auto& o : outs) all &= o->has_value();
        turn.set_value();
      });
      turn.get_future().wait();
      if (all) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  std::string hash_;
  SuccessCache cache_;
};

TEST_F(PoolTest, ChecksOffTheIoThreadAndCompletesOnIt) {
  std::atomic<int> successes = 0;  // told on the hashing threads
  HashPool pool(2, 8, [&](const LoginKey&, bool ok) { successes += ok; });
  auto right = start(pool, "right", true);
  auto wrong = start(pool, "wrong", true);
  // The decoy is some person's hash: matching it lets nobody in under another name.
  auto unknown = start(pool, "right", false, {}, "stranger");
  // The io thread keeps serving while the hashes run.
  auto tick = std::make_shared<std::optional<Clock::time_point>>();
  asio::post(io_, [tick] { *tick = Clock::now(); });
  ASSERT_TRUE(waitAll({right, wrong, unknown}));
  std::promise<std::thread::id> io_id;
  asio::post(io_, [&] { io_id.set_value(std::this_thread::get_id()); });
  const std::thread::id io_thread = io_id.get_future().get();
  EXPECT_TRUE((*right)->ok);
  EXPECT_FALSE((*wrong)->ok);
  EXPECT_FALSE((*unknown)->ok);
  for (const auto& o : {right, wrong, unknown}) {
    EXPECT_FALSE((*o)->ec);
    EXPECT_EQ((*o)->ran_on, io_thread);
  }
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(pool.Hashed(), 3u);
}

TEST_F(PoolTest, SameLoginAtOnceIsOneHash) {
  HashPool pool(1, 4, nullptr);
  std::vector<std::shared_ptr<std::optional<Outcome>>> outs;
  for (int i = 0; i < 40; ++i) outs.push_back(start(pool, "right", true));
  ASSERT_TRUE(waitAll(outs));
  for (const auto& o : outs) EXPECT_TRUE((*o)->ok);
  EXPECT_EQ(pool.Hashed(), 1u);
}

TEST_F(PoolTest, CancelledWaiterReturnsAtOnceAndFullQueueRefuses) {
  HashPool pool(1, 1, nullptr);
  asio::cancellation_signal sig;
  auto running = start(pool, "p1", true);  // taken by the one thread
  std::promise<void> submitted;
  asio::post(io_, [&] { submitted.set_value(); });
  submitted.get_future().wait();
  const Clock::time_point until = Clock::now() + 10s;
  while (pool.Queued() != 0) {
    ASSERT_LT(Clock::now(), until) << "p1 never left the queue";
    std::this_thread::sleep_for(1ms);
  }
  auto cancelled = start(pool, "p2", true, sig.slot());
  auto refused = start(pool, "p3", true);  // the queue holds p2 already
  std::this_thread::sleep_for(1ms);
  asio::post(io_, [&] { sig.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(waitAll({running, cancelled, refused}));
  EXPECT_EQ((*cancelled)->ec, asio::error::operation_aborted);
  EXPECT_LT((*cancelled)->took, (*running)->took) << "did not wait for its hash";
  EXPECT_EQ((*refused)->ec, asio::error::try_again);
  // A later emit finds nothing left in the slot.
  std::promise<void> again;
  asio::post(io_, [&] {
    sig.emit(asio::cancellation_type::terminal);
    again.set_value();
  });
  again.get_future().wait();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.Hashed(), 1u) << "nobody waited for p2 any more";
}

}  // namespace
}  // namespace kelp::proxysrv
