// Temporary stand-in until the HTTP/1.x connection loop lands: holds the connection as an idle
// keep-alive one until the client or the shutdown closes it.
#include <array>

#include "platform/http1/conn.h"
#include "platform/util/async.h"

namespace kelp::http1 {

asio::awaitable<void> ServeConn(TlsStream& stream, http::ConnControl& ctl, http::Handler&,
                                const Limits&) {
  ctl.SetState(http::ConnState::Idle);
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_result);
    if (ec) co_return;
  }
}

}  // namespace kelp::http1
