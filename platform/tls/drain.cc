#include "platform/tls/drain.h"

#include <vector>

namespace kelp::tls {

asio::awaitable<void> DrainUntil(Alarm& alarm, asio::ip::tcp::socket& sock,
                                 Clock::time_point until) {
  // On the heap: a coroutine frame over 1 KiB is not recycled.
  std::vector<char> sink(8192);
  for (;;) {
    std::error_code ec = co_await Step(alarm, until, NoAttempt, [&](auto done) {
      sock.async_read_some(asio::buffer(sink), std::move(done));
    });
    if (ec) co_return;
  }
}

}  // namespace kelp::tls
