#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/util/error.h"

namespace kelp::http {

// What a chunked body may hold beyond its data, which differs by direction. Zero: no limit.
struct ChunkLimits {
  std::size_t MaxSizeLine = 0;  // bytes of a size line with its extensions, line end included
  std::size_t MaxTrailer = 0;   // bytes of the trailer section
};
// A client's request body: the server holds the connection for it, so its extras are bounded.
inline constexpr ChunkLimits kRequestChunkLimits{.MaxSizeLine = 4096, .MaxTrailer = 1048576};
// A destination's answer: bounded by the exchange's time limit instead.
inline constexpr ChunkLimits kAnswerChunkLimits{};

// Reads the chunked transfer coding as its bytes arrive: chunk sizes, extensions and trailer
// fields are consumed and dropped, the data bytes are handed out. Holds no buffer of its own,
// so its cost is the same whole or split at any byte. No I/O.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(ChunkLimits limits) : limits_(limits) {}

  struct Step {
    std::size_t Consumed = 0;
    std::size_t Produced = 0;
    bool Done = false;  // the last chunk and the trailer section are complete
    Error Err;
  };
  // Takes bytes from in and copies data bytes to out[0, cap). Stops when in is used up, out
  // is full, the body is complete (bytes after it are left), or the coding is broken.
  Step Decode(std::string_view in, char* out, std::size_t cap);
  bool Done() const { return state_ == State::kDone; }
  bool Failed() const { return state_ == State::kFailed; }

 private:
  enum class State {
    kSize,
    kSizeBlank,
    kExt,
    kSizeLF,
    kData,
    kDataCR,
    kDataLF,
    kTrailerStart,
    kTrailerLine,
    kEndLF,
    kDone,
    kFailed
  };
  ChunkLimits limits_;
  State state_ = State::kSize;
  uint64_t size_ = 0;
  int digits_ = 0;
  std::size_t line_ = 0;     // bytes of the current size line
  std::size_t trailer_ = 0;  // bytes of the trailer section
};

}  // namespace kelp::http
