#include "platform/util/base64.h"

#include <gtest/gtest.h>

#include "platform/util/compare.h"

namespace kelp::util {
namespace {

TEST(Base64Test, Decode) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"b3A6c2VjcmV0", "op:secret"},
      {"b3A6c2Vj\ncmV0", "op:secret"},        // line feed inside
      {"b3\r\nA6c2VjcmV0\r\n", "op:secret"},  // CR LF anywhere
      {"Y\nQ=\n=\n", "a"},                    // even between the pad characters
      {"YR==", "a"},                          // leftover bits need not be zero
      {"+/+/", "\xfb\xff\xbf"},
      {"YWJjYWJjYQ==", "abcabca"},  // whole groups, then the padded one
      {"YWJjYW\nJjYQ==", "abcabca"},
      {"YQ", std::nullopt},  // padding required
      {"YWI", std::nullopt},
      {"Y", std::nullopt},
      {"YQ=", std::nullopt},  // third-place "=" needs a second
      {"YQ=a", std::nullopt},
      {"=YQ=", std::nullopt},
      {"Y===", std::nullopt},  // "=" in the second place
      {"====", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // data after the padding
      {"YQ===", std::nullopt},
      {"YQ== ", std::nullopt},
      {"YW Jj", std::nullopt},  // space
      {"YW\tJj", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe alphabet
      {"YWJj\x80", std::nullopt},
      {"YWJjY\x80Jj", std::nullopt},  // a wrong byte in a later whole group
      {"YWJj=WJj", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.in << '"');
    std::optional<std::string> got = Base64Decode(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Base64Test, EncodeRoundTrips) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"op:secret", "b3A6c2VjcmV0"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string_view("\x00\x01\x02\x03", 4), "AAECAw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64Encode(c.in), c.want);
    EXPECT_EQ(Base64Decode(c.want), std::string(c.in));
  }
}

TEST(CompareTest, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "Secret", false},  // first byte
      {"secret", "secreT", false},  // last byte
      {"secret", "secret ", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},  // past a NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace kelp::util
