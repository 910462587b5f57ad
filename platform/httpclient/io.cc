#include "platform/httpclient/io.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>

#include "asio/experimental/deferred.hpp"
#include "asio/experimental/parallel_group.hpp"

namespace kelp::httpclient::io {

namespace {

asio::awaitable<Timed> runEntry(asio::awaitable<Outcome> op, Clock::time_point deadline) {
  // This coroutine's own cancellation is reported as a value, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await Run(std::move(op), deadline);
}

}  // namespace

Cancellation::Cancellation(const asio::cancellation_slot* request, asio::cancellation_state own)
    : own_(own), of_own_(request == nullptr) {
  if (of_own_) return;
  request_ = *request;
  if (!request_.is_connected()) return;
  request_.assign([this](asio::cancellation_type type) {
    // As a coroutine's own state would: only a terminal emission counts.
    type &= asio::cancellation_type::terminal;
    if (type == asio::cancellation_type::none) return;
    fired_ = true;
    inner_.emit(type);
  });
}

Cancellation::~Cancellation() {
  if (!of_own_ && request_.is_connected()) request_.clear();
}

bool Cancellation::Fired() const {
  return of_own_ ? own_.cancelled() != asio::cancellation_type::none : fired_;
}

asio::cancellation_slot Cancellation::Slot() { return of_own_ ? own_.slot() : inner_.slot(); }

asio::awaitable<Timed> Run(asio::awaitable<Outcome> op, Clock::time_point deadline) {
  Timed t;
  // A cancellation that arrived while no operation was pending still counts.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    t.Ec = asio::error::operation_aborted;
    t.Stopped = Stop::kCanceled;
    co_return t;
  }
  if (deadline == Clock::time_point::max()) {
    std::tie(t.Ec, t.N) = co_await std::move(op);
  } else {
    Deadline d;
    d.At = deadline;
    auto r = co_await (std::move(op) || WhenPassed(d));
    if (r.index() == 0) {
      std::tie(t.Ec, t.N) = std::get<0>(r);
    } else {
      t.Ec = asio::error::operation_aborted;
    }
  }
  if (t.Ec == asio::error::operation_aborted) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      t.Stopped = Stop::kCanceled;
    } else if (Clock::now() >= deadline) {
      t.Stopped = Stop::kDeadline;
    }
  }
  co_return t;
}

namespace {

// A system call's result as a step: errno as the error, would_block for "not now".
Timed tried(ssize_t r) {
  if (r >= 0) return Timed{{}, static_cast<std::size_t>(r), Stop::kNone};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return Timed{asio::error::would_block, 0, Stop::kNone};
  }
  return Timed{std::error_code(errno, std::system_category()), 0, Stop::kNone};
}

}  // namespace

bool MayTryNow(const asio::cancellation_state& cs, Clock::time_point deadline) {
  return cs.cancelled() == asio::cancellation_type::none && Clock::now() < deadline;
}

bool MayTryNow(const Cancellation& c, Clock::time_point deadline) {
  return !c.Fired() && Clock::now() < deadline;
}

Timed TrySend(asio::ip::tcp::socket& s, asio::const_buffer buf) {
  return tried(::send(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
}

Timed TryRecv(asio::ip::tcp::socket& s, asio::mutable_buffer buf) {
  Timed t = tried(::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT));
  if (!t.Ec && t.N == 0 && buf.size() > 0) t.Ec = asio::error::eof;
  return t;
}

asio::awaitable<Timed> RunBound(asio::awaitable<Outcome> op, Clock::time_point deadline,
                                asio::cancellation_slot slot) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(ex, runEntry(std::move(op), deadline),
                                    asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

asio::awaitable<Timed> Run(asio::awaitable<Outcome> op, Clock::time_point deadline,
                           Cancellation& c) {
  if (c.OfOwnState()) co_return co_await Run(std::move(op), deadline);
  if (c.Fired()) co_return Timed{asio::error::operation_aborted, 0, Stop::kCanceled};
  co_return co_await RunBound(std::move(op), deadline, c.Slot());
}

asio::awaitable<Timed> ReadSomeUntil(asio::ip::tcp::socket& s, asio::mutable_buffer buf,
                                     Clock::time_point deadline, Cancellation& c) {
  Timed t;
  if (c.Fired()) {
    t.Ec = asio::error::operation_aborted;
    t.Stopped = Stop::kCanceled;
    co_return t;
  }
  // The read ends on its own, by the deadline's timer or by the cancellation, all through one
  // signal. The read's completion resumes this coroutine directly; racing it against the timer
  // in a group would wait for the cancelled timer's completion too, one more turn of the event
  // loop on every answer. The timer's handler may run after this coroutine has returned, hence
  // the shared state.
  struct Stopper {
    asio::cancellation_signal Signal;
    bool Fired = false;
  };
  auto stop = std::make_shared<Stopper>();
  std::optional<asio::steady_timer> timer;
  if (deadline != Clock::time_point::max()) {
    timer.emplace(co_await asio::this_coro::executor, deadline);
    timer->async_wait([stop](std::error_code ec) {
      if (ec) return;
      stop->Fired = true;
      stop->Signal.emit(asio::cancellation_type::terminal);
    });
  }
  asio::cancellation_slot outer = c.Slot();
  if (outer.is_connected()) {
    outer.assign([stop](asio::cancellation_type type) { stop->Signal.emit(type); });
  }
  auto [ec, n] = co_await s.async_read_some(
      buf, asio::bind_cancellation_slot(stop->Signal.slot(), use_result));
  if (outer.is_connected()) outer.clear();
  if (timer) timer->cancel();
  t.Ec = ec;
  t.N = n;
  if (ec == asio::error::operation_aborted) {
    t.Stopped = stop->Fired ? Stop::kDeadline : Stop::kCanceled;
  }
  co_return t;
}

asio::awaitable<Outcome> Connect(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep) {
  auto [ec] = co_await s.async_connect(ep, use_result);
  co_return Outcome{ec, 0};
}

namespace {

// The connection's outcome once it is writable.
std::error_code connectError(asio::ip::tcp::socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err ? std::error_code(err, std::system_category()) : std::error_code();
}

}  // namespace

ConnectStart StartConnect(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& ep) {
  std::error_code ec;
  s.native_non_blocking(true, ec);
  if (ec) return {true, ec};
  if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
    return {true, {}};
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    return {true, std::error_code(errno, std::system_category())};
  }
  // A nearby destination has usually answered before connect() returned: one poll saves the
  // reactor's round trip.
  pollfd p{s.native_handle(), POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1) return {true, connectError(s)};
  return {};
}

asio::awaitable<Outcome> ConnectDone(asio::ip::tcp::socket& s) {
  auto [ec] = co_await s.async_wait(asio::socket_base::wait_write, use_result);
  if (!ec) ec = connectError(s);
  co_return Outcome{ec, 0};
}

asio::awaitable<Outcome> ReadSome(asio::ip::tcp::socket& s, asio::mutable_buffer buf) {
  auto [ec, n] = co_await s.async_read_some(buf, use_result);
  co_return Outcome{ec, n};
}

asio::awaitable<Outcome> Write(asio::ip::tcp::socket& s, std::vector<asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(s, bufs, use_result);
  co_return Outcome{ec, n};
}

}  // namespace kelp::httpclient::io
