#include "platform/http/lex.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::http {
namespace {

// The check reads eight bytes at a time: every byte value must be judged alike at every
// position of a step and in the tail, whatever its neighbours are.
TEST(LexTest, ValidFieldValueJudgesEveryByteAtEveryPosition) {
  for (int b = 0; b < 256; ++b) {
    const bool want = !((b < 0x20 && b != '\t') || b == 0x7f);
    for (char fill : {'a', '\t', '\x7e', '\x80', '\xff'}) {
      for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 23u}) {
        for (std::size_t at = 0; at < len; ++at) {
          std::string v(len, fill);
          v[at] = static_cast<char>(b);
          ASSERT_EQ(ValidFieldValue(v), want) << "byte " << b << " at " << at << " of " << len;
        }
      }
    }
  }
  EXPECT_TRUE(ValidFieldValue(""));
}

}  // namespace
}  // namespace kelp::http
