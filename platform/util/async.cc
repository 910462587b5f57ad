#include "platform/util/async.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kelp {

namespace {

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Shared with the timer's handler, which may run after the Alarm is gone.
struct Alarm::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& e);
  ~State();

  // The waiting coroutine, type-erased.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  template <typename Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : H(std::move(h)) {}
    void Resume() override { std::move(H)(); }
    Handler H;
  };

  // Takes the waiter out, for resuming; nullptr when none waits.
  std::unique_ptr<Waiter> take() {
    if (slot.is_connected()) {
      slot.clear();
      slot = asio::cancellation_slot();
    }
    until = Clock::time_point::max();
    return std::move(waiter);
  }

  void arm(Clock::time_point at) {
    if (timer_waits > 0 && timer_at <= at) return;
    timer_at = at;
    // Cancels a wait for a later time; its handler only counts it off.
    timer.expires_at(at);
    ++timer_waits;
    timer.async_wait([self = shared_from_this()](std::error_code ec) { self->fired(ec); });
  }

  void fired(std::error_code ec) {
    --timer_waits;
    if (!waiter || until == Clock::time_point::max()) return;
    if (Clock::now() < until) {
      // Fired for a time that has moved on since.
      if (!ec) arm(until);
      return;
    }
    if (auto w = take()) w->Resume();
  }

  asio::any_io_executor ex;
  asio::steady_timer timer;
  class Registry;
  Registry& registry;
  State* prev = nullptr;  // the registry's list
  State* next = nullptr;
  Clock::time_point timer_at = Clock::time_point::max();
  int timer_waits = 0;
  Clock::time_point until = Clock::time_point::max();
  std::unique_ptr<Waiter> waiter;
  asio::cancellation_slot slot;
};

// Every Alarm of an execution context. A waiter is a pending operation like any other: when
// the context shuts down with a coroutine still waiting, its frames are destroyed with the
// context's own pending handlers. Without this, a waiter whose frames own the Alarm (a
// connection waiting in its own member) would keep itself alive for ever.
class Alarm::State::Registry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Registry(asio::execution_context& ctx) : service(ctx) {}

  void Add(State* s) {
    std::lock_guard lock(mu_);
    s->next = head_;
    if (head_) head_->prev = s;
    head_ = s;
  }
  void Remove(State* s) {
    std::lock_guard lock(mu_);
    if (s->prev) {
      s->prev->next = s->next;
    } else if (head_ == s) {
      head_ = s->next;
    }
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<std::unique_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      for (State* s = head_; s; s = s->next) {
        if (s->waiter) waiters.push_back(s->take());
      }
    }
    // Destroying a waiter may destroy Alarms, which leave the list: not under the lock.
    waiters.clear();
  }

  std::mutex mu_;
  State* head_ = nullptr;
};

Alarm::State::State(const asio::any_io_executor& e)
    : ex(e),
      timer(e),
      registry(asio::use_service<Registry>(asio::query(e, asio::execution::context))) {
  registry.Add(this);
}

Alarm::State::~State() { registry.Remove(this); }

Alarm::Alarm(const asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}

Alarm::~Alarm() { s_->timer.cancel(); }

bool Alarm::Waiting() const { return s_->waiter != nullptr; }

asio::awaitable<void> Alarm::Wait(Clock::time_point until) {
  State& s = *s_;
  s.until = until;
  if (until != Clock::time_point::max()) s.arm(until);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&s](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          s.slot = slot;
          // Posted, not resumed here: whoever cancels may not expect the waiter to run
          // inside its call.
          slot.assign([&s](asio::cancellation_type) {
            s.slot = asio::cancellation_slot();
            s.until = Clock::time_point::max();
            asio::post(s.ex, [w = std::move(s.waiter)] {
              if (w) w->Resume();
            });
          });
        }
        s.waiter = std::make_unique<State::WaiterFor<decltype(handler)>>(std::move(handler));
      },
      asio::use_awaitable);
}

void Alarm::Wake() {
  if (auto w = s_->take()) {
    asio::post(s_->ex, [w = std::move(w)] { w->Resume(); });
  }
}

void Alarm::WakeHere() {
  if (auto w = s_->take()) w->Resume();
}

asio::awaitable<void> WhenPassed(const Deadline& d) {
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  Alarm alarm(co_await asio::this_coro::executor);
  while (Clock::now() < d.At) {
    co_await alarm.Wait(d.At);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

asio::awaitable<void> sleepFor(Clock::duration d) {
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  Alarm alarm(co_await asio::this_coro::executor);
  const Clock::time_point until = Clock::now() + d;
  while (Clock::now() < until) {
    co_await alarm.Wait(until);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

}  // namespace kelp
