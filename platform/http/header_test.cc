#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp::http {
namespace {

TEST(HeaderTest, CanonicalKey) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"proxy-AUTHORIZATION", "Proxy-Authorization"},
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"a--b", "A--B"},
      {"1ab-2cd", "1ab-2cd"},  // digits take no case; the next letter stays lower
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalKey(c.in), c.want);
  }
}

TEST(HeaderTest, AddSetDelAcrossSpellings) {
  Header h;
  h.Add("x-test", "1");
  h.Add("X-TEST", "2");
  h.Add("X-Test", "3");
  ASSERT_NE(h.Values("x-tEsT"), nullptr);
  EXPECT_EQ(*h.Values("x-tEsT"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h.Get("X-TEST"), "1");
  h.Set("x-test", "only");
  EXPECT_EQ(*h.Values("X-Test"), (std::vector<std::string>{"only"}));
  h.Del("X-TEST");
  EXPECT_FALSE(h.Has("X-Test"));
  EXPECT_EQ(h.Get("X-Test"), "");
  EXPECT_TRUE(h.Empty());
}

TEST(HeaderTest, IteratesInNameOrder) {
  Header h;
  for (std::string_view name : {"zeta", "Content-Type", "accept", "Date", "X-A"}) h.Add(name, "v");
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "Date", "X-A", "Zeta"}));
}

}  // namespace
}  // namespace kelp::http
