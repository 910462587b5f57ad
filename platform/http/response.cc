/*
 * Checks status codes and sends short plain-text error answers.
 */
#include "platform/http/response.h"

#include <stdexcept>
#include <string>

namespace kelp::http {

void CheckStatus(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
}

asio::awaitable<void> WriteTextError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // asio::buffer only refers to the bytes; this copy lives in the coroutine frame, so they stay
  // valid while Write is suspended.
  std::string body(message);
  body += '\n';
  co_await w.Write(asio::buffer(body));
}

}  // namespace kelp::http
