#include "platform/http1/conn.h"

#include "platform/http1/connection.h"

namespace kelp::http1 {

asio::awaitable<void> ServeConn(TlsStream& stream, http::ConnControl& ctl, http::Handler& h,
                                const Limits& limits) {
  H1Conn c(stream, ctl, h, limits, co_await asio::this_coro::executor);
  co_await c.Run();
}

}  // namespace kelp::http1
