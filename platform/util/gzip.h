#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/util/error.h"

namespace kelp::util {

// Streaming gzip decoder (one or more members written back to back). Not thread-safe.
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  struct Step {
    std::size_t Consumed = 0;  // bytes taken from the input
    std::size_t Produced = 0;  // bytes written to the output
    Error Err;                 // corrupt data; the stream cannot go on
  };
  // Decodes from in into out[0, cap). Call again with the rest of the input (or more of it)
  // while the output fills up; with cap > 0 it makes progress or reports need of input.
  Step Inflate(std::string_view in, char* out, std::size_t cap);
  // True when the input so far ends exactly at the end of a member: an end of input here is
  // clean, anywhere else it is a truncated stream. True before any input, too.
  bool AtMemberEnd() const { return at_end_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool at_end_ = true;
};

}  // namespace kelp::util
