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

// Awaits op against deadline (Clock::time_point::max() for none). op must report failures
// as values. A step that the deadline or the awaiting coroutine's cancellation ended reports
// Stopped; its operation was aborted and the socket must not be used again.
asio::awaitable<Timed> Run(asio::awaitable<Outcome> op, Clock::time_point deadline);

// As Run, but cancelled by slot instead of the awaiting coroutine.
asio::awaitable<Timed> RunBound(asio::awaitable<Outcome> op, Clock::time_point deadline,
                                asio::cancellation_slot slot);

// As Run(ReadSome(s, buf), deadline), with the deadline's timer raced against the read directly
// instead of through two coroutines of their own: the one step every exchange waits in.
asio::awaitable<Timed> ReadSomeUntil(asio::ip::tcp::socket& s, asio::mutable_buffer buf,
                                     Clock::time_point deadline);

// The client's one shortcut: a socket call that can be done at once skips the reactor and the
// deadline's timer; only what is left takes the bounded path (Run). MayTryNow says whether
// the shortcut may be taken: not when the step is cancelled or its deadline has passed, which
// the bounded path reports. Try* never wait: would_block when the socket cannot act now.
bool MayTryNow(const asio::cancellation_state& cs, Clock::time_point deadline);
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
