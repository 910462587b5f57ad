#include "platform/util/compare.h"

#include <cstdint>

namespace kelp::util {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    // Keeps the compiler from turning the loop into an early exit.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace kelp::util
