/*
 * Runs DecodePEM over a table of small PEM texts and compares the blocks it returns, in order,
 * with the expected type and byte pairs. Malformed input is expected to yield fewer blocks, not an
 * error.
 */
#include "platform/tls/pem.h"

#include <gtest/gtest.h>

namespace kelp::tls {
namespace {

TEST(PEMTest, DecodePEM) {
  struct Case {
    std::string_view note, text;
    // In the order of the text; an empty list means that no block may come back.
    std::vector<std::pair<std::string, std::string>> want;  // type, bytes
  };
  // The bodies are short base64: aGk= is "hi", YQ== is "a", and aGVs with bG8= on the next line is
  // "hel" and "lo", joined to "hello". The * in a*k= is outside the base64 alphabet.
  const Case cases[] = {
      {"one block", "-----BEGIN A-----\naGk=\n-----END A-----\n", {{"A", "hi"}}},
      {"CRLF line ends and no final newline",
       "-----BEGIN A-----\r\naGk=\r\n-----END A-----",
       {{"A", "hi"}}},
      {"text around and between blocks",
       "junk\n-----BEGIN A-----\naGk=\n-----END A-----\nmore\n-----BEGIN B C-----\nYQ==\n"
       "-----END B C-----\ntail",
       {{"A", "hi"}, {"B C", "a"}}},
      {"body split over lines",
       "-----BEGIN A-----\naGVs\nbG8=\n-----END A-----\n",
       {{"A", "hello"}}},
      {"header lines before the body",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n\naGk=\n-----END A-----\n",
       {{"A", "hi"}}},
      {"END of another type: no block", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}},
      {"bad base64: no block, the next one is found",
       "-----BEGIN A-----\na*k=\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       {{"B", "hi"}}},
      {"BEGIN not at a line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"missing END", "-----BEGIN A-----\naGk=\n", {}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {{"A", ""}}},
      {"a colon in the type: the END line is no header line",
       "-----BEGIN A:B-----\n-----END A:B-----\n",
       {{"A:B", ""}}},
      {"BEGIN lines with a colon in the type, then a block",
       "-----BEGIN :-----\n-----BEGIN :-----\n-----BEGIN A-----\naGk=\n-----END A-----\n",
       {{"A", "hi"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<PEMBlock> got = DecodePEM(c.text);
    // Must be fatal: the loop below indexes both vectors by got's size, so a surplus block would
    // read past the end of want. A mismatch also ends the test before the remaining cases.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Type, c.want[i].first);
      EXPECT_EQ(got[i].Bytes, c.want[i].second);
    }
  }
}

}  // namespace
}  // namespace kelp::tls
