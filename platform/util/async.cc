#include "platform/util/async.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kelp {

bool detail::Cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Shared with the timer's handler, which may run after the Alarm is gone.
struct Alarm::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& e) : ex(e), timer(e) {}
  ~State();

  // A waiting coroutine, type-erased; the waiters of one alarm form a list.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
    Clock::time_point Until = Clock::time_point::max();
    asio::cancellation_slot Slot;
    std::unique_ptr<Waiter> Next;
  };
  template <typename Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : H(std::move(h)) {}
    void Resume() override { std::move(H)(); }
    Handler H;
  };

  // Resumes the waiters of list (through the executor when posted), one after the other.
  static void resumeAll(std::unique_ptr<Waiter> list) {
    while (list) {
      std::unique_ptr<Waiter> next = std::move(list->Next);
      list->Resume();
      list = std::move(next);
    }
  }

  // Takes every waiter out, for resuming; empty when none waits.
  std::unique_ptr<Waiter> takeAll() {
    std::unique_ptr<Waiter> list = std::move(head);
    for (Waiter* w = list.get(); w; w = w->Next.get()) detach(*w);
    return list;
  }

  // Takes out the waiters whose time has come; the earliest time of the others.
  std::unique_ptr<Waiter> takeDue(Clock::time_point now, Clock::time_point& next) {
    std::unique_ptr<Waiter> due;
    next = Clock::time_point::max();
    for (std::unique_ptr<Waiter>* p = &head; *p;) {
      Waiter& w = **p;
      if (w.Until != Clock::time_point::max() && w.Until <= now) {
        std::unique_ptr<Waiter> one = std::move(*p);
        *p = std::move(one->Next);
        detach(*one);
        one->Next = std::move(due);
        due = std::move(one);
      } else {
        next = std::min(next, w.Until);
        p = &w.Next;
      }
    }
    return due;
  }

  // Takes w out of the list, once its caller has been cancelled.
  std::unique_ptr<Waiter> unlink(Waiter* w) {
    for (std::unique_ptr<Waiter>* p = &head; *p; p = &(*p)->Next) {
      if (p->get() != w) continue;
      std::unique_ptr<Waiter> one = std::move(*p);
      *p = std::move(one->Next);
      return one;
    }
    return nullptr;
  }

  static void detach(Waiter& w) {
    if (w.Slot.is_connected()) {
      w.Slot.clear();
      w.Slot = asio::cancellation_slot();
    }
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
    if (!head) return;
    Clock::time_point next;
    std::unique_ptr<Waiter> due = takeDue(Clock::now(), next);
    // Fired for a time that has moved on since.
    if (!ec && next != Clock::time_point::max()) arm(next);
    resumeAll(std::move(due));
  }

  void enlist();

  asio::any_io_executor ex;
  asio::steady_timer timer;
  class Registry;
  Registry* registry = nullptr;  // set at the first wait
  State* prev = nullptr;         // the registry's list
  State* next = nullptr;
  Clock::time_point timer_at = Clock::time_point::max();
  int timer_waits = 0;
  std::unique_ptr<Waiter> head;
};

// Every Alarm of an execution context that has had a waiter. A waiter is a pending operation
// like any other: when the context shuts down with a coroutine still waiting, its frames are
// destroyed with the context's own pending handlers. Without this, a waiter whose frames own
// the Alarm (a connection waiting in its own member) would keep itself alive for ever.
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
        if (s->head) waiters.push_back(s->takeAll());
      }
    }
    // Destroying a waiter may destroy Alarms, which leave the list: not under the lock.
    waiters.clear();
  }

  std::mutex mu_;
  State* head_ = nullptr;
};

// An alarm that never has a waiter (an HTTP/2 stream whose handler never waits) takes no lock.
void Alarm::State::enlist() {
  if (registry != nullptr) return;
  registry = &asio::use_service<Registry>(asio::query(ex, asio::execution::context));
  registry->Add(this);
}

Alarm::State::~State() {
  if (registry != nullptr) registry->Remove(this);
}

Alarm::Alarm(const asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}

Alarm::~Alarm() {
  if (s_) s_->timer.cancel();
}

bool Alarm::Waiting() const { return s_->head != nullptr; }

const asio::any_io_executor& Alarm::Executor() const { return s_->ex; }

asio::awaitable<void> Alarm::Wait(Clock::time_point until) {
  State& s = *s_;
  s.enlist();
  if (until != Clock::time_point::max()) s.arm(until);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&s, until](auto handler) {
        auto w = std::make_unique<State::WaiterFor<decltype(handler)>>(std::move(handler));
        w->Until = until;
        auto slot = asio::get_associated_cancellation_slot(w->H);
        if (slot.is_connected()) {
          w->Slot = slot;
          // Posted, not resumed here: whoever cancels may not expect the waiter to run
          // inside its call.
          slot.assign([&s, raw = w.get()](asio::cancellation_type) {
            std::unique_ptr<State::Waiter> mine = s.unlink(raw);
            if (!mine) return;
            mine->Slot = asio::cancellation_slot();
            asio::post(s.ex, [mine = std::move(mine)] { mine->Resume(); });
          });
        }
        w->Next = std::move(s.head);
        s.head = std::move(w);
      },
      asio::use_awaitable);
}

void Alarm::Wake() {
  if (auto list = s_->takeAll()) {
    asio::post(s_->ex, [list = std::move(list)]() mutable { State::resumeAll(std::move(list)); });
  }
}

void Alarm::WakeHere() {
  if (auto list = s_->takeAll()) State::resumeAll(std::move(list));
}

}  // namespace kelp
