#pragma once

#include <chrono>

#include "asio.hpp"
#include "platform/util/async.h"

namespace kelp::tls {

// How long a connection closing after an answer waits for the peer once its own sending side
// has ended.
inline constexpr auto kDrainWait = std::chrono::milliseconds(500);

// The drain of EndAndDrain.
asio::awaitable<void> DrainUntil(Alarm& alarm, asio::ip::tcp::socket& sock,
                                 Clock::time_point until);

// The close after an answer, while the client may still be sending: closing with unread bytes
// would reset the connection and could destroy the answer before the client reads it. Ends
// the sending side through `end` (a step's start: a TLS close_notify, or a plain socket
// shutdown given as the attempt), then reads and drops what the peer still sends until it
// ends its side, a read fails or `until` passes. Steps wait in alarm; the caller closes.
template <typename EndAttempt, typename EndStart>
asio::awaitable<void> EndAndDrain(Alarm& alarm, asio::ip::tcp::socket& sock,
                                  Clock::time_point until, EndAttempt end_attempt,
                                  EndStart end_start) {
  std::error_code ec = co_await Step(alarm, until, std::move(end_attempt), std::move(end_start));
  if (ec == asio::error::timed_out) co_return;
  co_await DrainUntil(alarm, sock, until);
}

}  // namespace kelp::tls
