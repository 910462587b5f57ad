/*
 * Runs a table of chunked bodies through the decoder under both sets of limits, cut in two at many
 * offsets and drained through outputs of 1, 3 and 64 bytes. The helper decode plays the caller: it
 * drops what was consumed, collects the data and stops at the end or the first error. Each run
 * must give the same result, wherever the cut falls and however small the output is.
 */
#include "platform/http/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::http {
namespace {

struct Decoded {
  std::string data;
  bool done = false;
  std::string err;
  std::size_t consumed = 0;
};

// Feeds in split at the given offset into two parts, draining through an output of cap bytes.
Decoded decode(ChunkLimits limits, std::string_view in, std::size_t split, std::size_t cap) {
  ChunkedDecoder d(limits);
  Decoded out;
  std::string buf(cap, '\0');
  for (std::string_view part : {in.substr(0, split), in.substr(split)}) {
    // A full output leaves input behind, so the same part is offered again until it is used up.
    // Once the body is done, the second part is not fed at all.
    while (!out.done) {
      auto st = d.Decode(part, buf.data(), cap);
      part.remove_prefix(st.Consumed);
      out.consumed += st.Consumed;
      out.data.append(buf.data(), st.Produced);
      out.done = st.Done;
      if (st.Err) {
        out.err = st.Err.Message();
        return out;
      }
      if (part.empty()) break;
    }
  }
  return out;
}

// One decoder reads client request bodies and destination answers; they differ only in the
// limits on size lines and trailers.
TEST(ChunkedTest, BothDirectionsWholeAndSplitAtEveryOffset) {
  // The size line is 2 + 4100 + 2 = 4104 bytes, over the request limit of 4096. The trailer below
  // passes 1048576 by its name and line ends.
  const std::string long_ext = "1;" + std::string(4100, 'e') + "\r\nx\r\n0\r\n\r\n";
  const std::string big_trailer = "0\r\nX: " + std::string(1048576, 't') + "\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string in, data;
    bool done;
    std::string err = "";          // both directions
    std::string request_err = "";  // the request direction alone, when it differs
  };
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true},
      {"upper hex, extension, blanks", "A ;ext=1\r\n0123456789\r\n0;x\r\n\r\n", "0123456789", true},
      {"upper hex, extension, bare LF", "A;x=y\nabcdefghij\n0\n\n", "abcdefghij", true},
      {"bare line feeds", "3\nabc\n0\n\n", "abc", true},
      {"trailers are dropped", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "hi", true},
      {"empty body", "0\r\n\r\n", "", true},
      {"no last chunk yet", "4\r\nwxyz\r\n", "wxyz", false},
      {"cut inside data", "8\r\nabc", "abc", false},
      {"size not hex", "zz\r\nabc\r\n", "", false, "malformed chunk length"},
      {"empty size", "\r\nabc\r\n", "", false, "malformed chunk length"},
      {"junk after size", "3 x\r\nabc\r\n", "", false, "malformed chunk length"},
      {"size overflow", "11111111111111111\r\n", "", false, "chunk length too large"},
      {"data longer than size", "2\r\nabc\r\n0\r\n\r\n", "ab", false,
       "malformed chunked encoding: missing line end after chunk data"},
      {"CR without LF", "2\rab", "", false, "malformed chunk line ending"},
      {"CR inside an extension", "2;a\rb\r\nab\r\n0\r\n\r\n", "", false,
       "malformed chunk line ending"},
      {"a size line of 4,100 bytes", long_ext, "x", true, "", "chunk size line too long"},
      {"a trailer section over 1 MiB", big_trailer, "", true, "", "chunked trailer too large"},
  };
  const std::string tail = "NEXT";  // what follows the body belongs to the next message
  for (const Case& c : cases) {
    for (bool request : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (request ? ", request" : ", answer"));
      const std::string err = request && !c.request_err.empty() ? c.request_err : c.err;
      // A row that only the request limits reject says done = true for the answer direction; the
      // expected error turns that off here.
      const bool done = c.done && err.empty();
      // Only a complete body gets the tail. After "8\r\nabc" the decoder would take NEXT as four
      // more data bytes.
      const std::string in = c.in + (done ? tail : "");
      // Every offset for short inputs; the long ones at a few.
      const std::size_t step = in.size() > 100 ? in.size() / 7 : 1;
      for (std::size_t split = 0; split <= in.size(); split += step) {
        for (std::size_t cap : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
          if (in.size() > 100 && cap == 1) continue;
          Decoded d = decode(request ? kRequestChunkLimits : kAnswerChunkLimits, in, split, cap);
          // ASSERT ends the test at the first mismatch, so one broken row does not report every
          // split and cap.
          ASSERT_EQ(d.err, err) << "split " << split << " cap " << cap;
          // Data handed out before an error is not compared.
          if (err.empty()) {
            EXPECT_EQ(d.data, c.data) << "split " << split << " cap " << cap;
          }
          ASSERT_EQ(d.done, done) << "split " << split << " cap " << cap;
          if (done) {
            // Compared with the body without its tail: the four bytes of NEXT must be left
            // unconsumed.
            EXPECT_EQ(d.consumed, c.in.size()) << "split " << split << " cap " << cap;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelp::http
