#pragma once

#include <atomic>
#include <cstddef>

// For tests only, included by one file of a test binary linked with -Wl,--wrap=aligned_alloc:
// counts the blocks that asio's recycling allocator takes from the system and can never keep
// for reuse. It recycles a coroutine frame (or handler) of up to 255 chunks of 4 bytes, 1,020
// bytes; it asks for chunks * 4 + 1 bytes rounded up to 16, so every larger one asks for more
// than 1,024. A hot path whose frames grow past that pays an allocation per frame and call.
namespace kelp::framecheck {

inline std::atomic<long> unrecyclable_blocks{0};
inline constexpr std::size_t kLargestRecycledBlock = 1024;

}  // namespace kelp::framecheck

extern "C" void* __real_aligned_alloc(std::size_t align, std::size_t size);
extern "C" void* __wrap_aligned_alloc(std::size_t align, std::size_t size) {
  if (size > kelp::framecheck::kLargestRecycledBlock) ++kelp::framecheck::unrecyclable_blocks;
  return __real_aligned_alloc(align, size);
}
