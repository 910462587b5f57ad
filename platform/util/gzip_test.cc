/*
 * Drives GzipInflater the way a reader would, with varied sizes of input piece and output buffer,
 * over sound and broken streams. One helper feeds a single decoder and gathers the output, the
 * error text and whether the input stopped at a member's end; the tests compare these with their
 * tables.
 */
#include "platform/util/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/util/gzip_testing.h"

namespace kelp::util {
namespace {

// After an error clean_end keeps its false, because inflateAll returns before asking the decoder.
struct Outcome {
  std::string out;
  bool clean_end = false;
  std::string err;
};

// Feeds in pieces of `piece` input bytes and drains into an output of `cap` bytes.
Outcome inflateAll(std::string_view in, std::size_t piece, std::size_t cap) {
  GzipInflater z;
  Outcome o;
  std::string buf(cap, '\0');
  // The off == 0 test lets empty input reach the decoder once; the break below then ends the loop,
  // since off would stay 0.
  for (std::size_t off = 0; off < in.size() || off == 0;) {
    std::string_view chunk = in.substr(off, piece);
    std::size_t used = 0;
    // The bound turns a decoder that makes no progress into a failed comparison instead of a hang.
    // The longest row needs one call per output byte, at most 45000.
    for (int guard = 0; guard < 1000000; ++guard) {
      auto st = z.Inflate(chunk.substr(used), buf.data(), cap);
      used += st.Consumed;
      o.out.append(buf.data(), st.Produced);
      if (st.Err) {
        o.err = st.Err.Message();
        return o;
      }
      // Used-up input alone is not the end: the decoder may still hold output, so it is called
      // until it also yields nothing.
      if (st.Produced == 0 && used == chunk.size()) break;
    }
    off += chunk.size();
    if (in.empty()) break;
  }
  o.clean_end = z.AtMemberEnd();
  return o;
}

TEST(GzipTest, InflatesAcrossPieces) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string gz = testutil::GzipOf(text);
  const std::string two = testutil::GzipOf("first,") + testutil::GzipOf("second");
  struct Case {
    std::string_view name;
    std::string in, want;
    std::size_t piece, cap;
  };
  const Case cases[] = {
      {"whole input, big output", gz, text, gz.size(), 1 << 20},
      {"one byte at a time in", gz, text, 1, 1 << 16},
      {"one byte at a time out", gz, text, gz.size(), 1},
      {"odd pieces both ways", gz, text, 7, 13},
      {"two members back to back", two, "first,second", 3, 5},
      {"empty member", testutil::GzipOf(""), "", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Outcome o = inflateAll(c.in, c.piece, c.cap);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out == c.want) << o.out.size() << " bytes";
    EXPECT_TRUE(o.clean_end);
  }
}

TEST(GzipTest, BrokenStreams) {
  const std::string gz = testutil::GzipOf("hello, hello, hello, hello");
  std::string corrupt = gz;
  corrupt[corrupt.size() - 3] ^= 0x55;  // the length/CRC trailer
  struct Case {
    std::string_view name;
    std::string in;
    bool want_err, want_clean_end;
  };
  // Truncation raises no error, because more input could still follow; only the missing clean end
  // reveals it.
  const Case cases[] = {
      {"truncated in the data", gz.substr(0, gz.size() / 2), false, false},
      {"truncated in the trailer", gz.substr(0, gz.size() - 1), false, false},
      {"not gzip at all", "plain text, no header", true, false},
      {"damaged trailer", corrupt, true, false},
      {"garbage after a member", gz + "junk!", true, false},
      {"no input", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // One byte at a time, then all in one piece.
    for (std::size_t piece : {std::size_t{1}, c.in.size() + 1}) {
      Outcome o = inflateAll(c.in, piece, 8);
      EXPECT_EQ(!o.err.empty(), c.want_err) << o.err;
      if (!c.want_err) {
        EXPECT_EQ(o.clean_end, c.want_clean_end);
      }
    }
  }
}

}  // namespace
}  // namespace kelp::util
