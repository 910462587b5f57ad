#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kelp {

// A failure with one line of text; an empty text means no failure.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return !message_.empty(); }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// A value or the Error that prevented it. Default-constructible (an empty failure), since
// asio's co_spawn builds a T() before the coroutine's result arrives.
template <typename T>
class Result {
 public:
  Result() = default;
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool Ok() const { return value_.has_value(); }
  const Error& Err() const { return err_; }

  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kelp
