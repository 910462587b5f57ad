#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include "asio.hpp"

namespace kelp::http {

// A stream of body bytes, read by one coroutine at a time.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes. n > 0 with no error; at the end of the body {asio::error::eof,
  // 0}; any other error ends the body (it was cut short, a limit passed, it was closed).
  virtual asio::awaitable<std::pair<std::error_code, std::size_t>> Read(
      asio::mutable_buffer buf) = 0;
  // Gives the body up; later reads fail. Safe to call more than once.
  virtual void Close() = 0;
};

// A body with no bytes.
class EmptyBody final : public BodyReader {
 public:
  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(asio::mutable_buffer) override {
    co_return std::pair<std::error_code, std::size_t>{asio::error::eof, 0};
  }
  void Close() override {}
};

// One shared instance: an empty body holds no state, and every request and answer starts with
// one before most get their own, so making it would cost an allocation per exchange.
inline std::shared_ptr<BodyReader> NoBody() {
  static const std::shared_ptr<BodyReader> empty = std::make_shared<EmptyBody>();
  return empty;
}

}  // namespace kelp::http
