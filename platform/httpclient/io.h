#pragma once

#include <cstddef>
#include <system_error>
#include <tuple>

#include "asio.hpp"
#include "platform/util/async.h"

// What the steps of an exchange share: the latched cancellation and the attempts that a socket
// call can do at once. Every step goes through Step, under the exchange's deadline.
namespace kelp::httpclient::io {

using Outcome = std::tuple<std::error_code, std::size_t>;

// The exchange's hold on the request's cancellation signal: a terminal emission is latched, so
// a step started later ends at once, and passed on to the one step waiting at the time (which
// waits with Slot()). Follows nothing when the request's slot is not connected; the awaiting
// coroutine's own cancellation is Step's to see.
class Cancellation {
 public:
  // Follows request for the life of this object, which must end before request's signal.
  explicit Cancellation(asio::cancellation_slot request);
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool Fired() const { return fired_; }
  asio::cancellation_slot Slot() {
    return request_.is_connected() ? inner_.slot() : asio::cancellation_slot();
  }

 private:
  asio::cancellation_slot request_;
  asio::cancellation_signal inner_;
  bool fired_ = false;
};

// Attempts for Step: a socket call done at once skips the reactor and the deadline's timer.
// would_block when the socket cannot act now; the bytes moved are added to n.
std::error_code TrySend(asio::ip::tcp::socket& s, asio::const_buffer buf, std::size_t& n);
// As TrySend; a read of 0 bytes is eof.
std::error_code TryRecv(asio::ip::tcp::socket& s, asio::mutable_buffer buf, std::size_t& n);
// Starts connecting s (open, not yet connected) to ep: connected, failed, or would_block while
// in progress, when the socket's writability (then ConnectError) tells the outcome.
std::error_code StartConnect(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& ep);
std::error_code ConnectError(asio::ip::tcp::socket& s);

}  // namespace kelp::httpclient::io
