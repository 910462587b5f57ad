#include "platform/http2/conn.h"

#include <memory>

#include "platform/http2/connection.h"

namespace kelp::http2 {

asio::awaitable<void> ServeConn(TlsStream& stream, http::ConnControl& ctl, http::Handler& h,
                                const Limits& limits) {
  auto ex = co_await asio::this_coro::executor;
  // Run calls weak_from_this, which needs a shared_ptr owner. The connection uses stream until Run
  // ends, so the caller must keep it alive that long.
  auto conn = std::make_shared<H2Conn>(stream, ctl, h, limits, ex);
  co_await conn->Run();
}

}  // namespace kelp::http2
