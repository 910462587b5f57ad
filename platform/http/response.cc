#include "platform/http/response.h"

#include <string>

namespace kelp::http {

asio::awaitable<void> WriteTextError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  co_await w.Write(asio::buffer(body));
}

}  // namespace kelp::http
