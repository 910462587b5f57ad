#pragma once

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// What the fuzz targets share: a check that stops the run with its text, and the split
// schedules that every incremental parser is fed with.
namespace kelp::fuzz {

// Stops the run when cond is false: the fuzzer keeps the input as a crash. The text goes
// through the sanitizer's report too, which still reaches the log when a target runs with
// its own standard error closed (-close_fd_mask=2).
#define FUZZ_CHECK(cond, what)                                                             \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s (%s) at %s:%d\n", what, #cond, __FILE__, \
                   __LINE__);                                                              \
      __sanitizer_report_error_summary("fuzz check failed: " what);                        \
      __builtin_trap();                                                                    \
    }                                                                                      \
  } while (0)

inline std::string_view AsText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// 64-bit FNV-1a, to pick split points from the input itself and to compare long outputs
// without keeping them: hashing in pieces gives the hash of the whole. No coverage hooks, as
// decoders hash megabytes.
__attribute__((no_sanitize("coverage"))) inline uint64_t Hash(std::string_view s,
                                                              uint64_t h = 1469598103934665603ull) {
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Small pseudo-random numbers seeded from the input, so that a crash replays exactly.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed | 1) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // A number in [0, n); 0 for n == 0.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }

 private:
  uint64_t s_;
};

// The ways an input is cut before it is fed: whole, one byte at a time, and in pieces of
// sizes picked from the input (a split at every byte, and arbitrary split points).
enum class Cut { Whole, Bytes, Random };
inline constexpr Cut kCuts[] = {Cut::Whole, Cut::Bytes, Cut::Random};

inline std::vector<std::string_view> Pieces(std::string_view s, Cut cut) {
  std::vector<std::string_view> out;
  if (cut == Cut::Whole) {
    out.push_back(s);
    return out;
  }
  Rng rng(Hash(s));
  while (!s.empty()) {
    std::size_t n = 1;
    if (cut == Cut::Random) {
      // Mostly short pieces, now and then a long one.
      n = rng.Below(4) == 0 ? 1 + rng.Below(s.size()) : 1 + rng.Below(16);
    }
    n = std::min(n, s.size());
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace kelp::fuzz
