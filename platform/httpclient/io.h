#pragma once

#include <cstddef>
#include <system_error>
#include <tuple>

#include "asio.hpp"
#include "platform/util/async.h"

// Socket steps of an exchange, each bounded by the exchange's deadline.
namespace kelp::httpclient::io {

using Outcome = std::tuple<std::error_code, std::size_t>;

// Why a step ended early.
enum class Stop { kNone, kDeadline, kCanceled };

struct Timed {
  std::error_code Ec;
  std::size_t N = 0;
  Stop Stopped = Stop::kNone;
};

// Where the steps of one exchange learn that it is cancelled. An exchange spawned as a
// coroutine of its own follows that coroutine's cancellation state. One run inside its caller's
// coroutine follows the request's signal instead: a terminal emission is latched here, so a
// step started later ends at once, and passed on to the one step waiting at the time.
class Cancellation {
 public:
  // Follows *request for the life of this object, which must end before request's signal;
  // without request, follows own, the awaiting coroutine's state.
  Cancellation(const asio::cancellation_slot* request, asio::cancellation_state own);
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool Fired() const;
  // Where the waiting step hangs its handler; one step at a time.
  asio::cancellation_slot Slot();
  bool OfOwnState() const { return of_own_; }

 private:
  asio::cancellation_state own_;
  bool of_own_ = false;
  asio::cancellation_slot request_;
  asio::cancellation_signal inner_;
  bool fired_ = false;
};

// Awaits op against deadline (Clock::time_point::max() for none). op must report failures
// as values. A step that the deadline or the awaiting coroutine's cancellation ended reports
// Stopped; its operation was aborted and the socket must not be used again.
asio::awaitable<Timed> Run(asio::awaitable<Outcome> op, Clock::time_point deadline);

// As Run, but cancelled by slot instead of the awaiting coroutine.
asio::awaitable<Timed> RunBound(asio::awaitable<Outcome> op, Clock::time_point deadline,
                                asio::cancellation_slot slot);

// As Run, but cancelled as c says: by the awaiting coroutine, or (through RunBound) by the
// request's signal.
asio::awaitable<Timed> Run(asio::awaitable<Outcome> op, Clock::time_point deadline,
                           Cancellation& c);

// As Run(ReadSome(s, buf), deadline, c), with the deadline's timer and the cancellation raced
// against the read directly instead of through coroutines of their own: the one step every
// exchange waits in.
asio::awaitable<Timed> ReadSomeUntil(asio::ip::tcp::socket& s, asio::mutable_buffer buf,
                                     Clock::time_point deadline, Cancellation& c);

// The client's one shortcut: a socket call that can be done at once skips the reactor and the
// deadline's timer; only what is left takes the bounded path (Run). MayTryNow says whether
// the shortcut may be taken: not when the step is cancelled or its deadline has passed, which
// the bounded path reports. Try* never wait: would_block when the socket cannot act now.
bool MayTryNow(const asio::cancellation_state& cs, Clock::time_point deadline);
bool MayTryNow(const Cancellation& c, Clock::time_point deadline);
Timed TrySend(asio::ip::tcp::socket& s, asio::const_buffer buf);
Timed TryRecv(asio::ip::tcp::socket& s, asio::mutable_buffer buf);

asio::awaitable<Outcome> Connect(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep);
// Starts connecting s (open, not yet connected) to ep without waiting. Done: connected, or
// failed with ec. Not done: in progress; ConnectDone waits for the outcome.
struct ConnectStart {
  bool Done = false;
  std::error_code Ec;
};
ConnectStart StartConnect(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& ep);
asio::awaitable<Outcome> ConnectDone(asio::ip::tcp::socket& s);
asio::awaitable<Outcome> ReadSome(asio::ip::tcp::socket& s, asio::mutable_buffer buf);
asio::awaitable<Outcome> Write(asio::ip::tcp::socket& s, std::vector<asio::const_buffer> bufs);

}  // namespace kelp::httpclient::io
