// The destination's chunked answer body through the chunked decoder with the answers' limits, fed
// whole, byte by byte and in pieces into output buffers of several sizes: same data, end and bytes
// taken.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/http/chunked.h"

namespace kelp::fuzz {
namespace {

// What one decoding came to, compared as a whole between cuts and buffer sizes. Data is a running
// hash, so the decoded bytes need not be kept.
struct Body {
  uint64_t Data = 0;
  std::size_t Size = 0;
  std::size_t Used = 0;
  bool Done = false;
  bool Failed = false;

  bool operator==(const Body&) const = default;
};

Body decode(std::string_view in, Cut cut, std::size_t cap) {
  http::ChunkedDecoder d(http::kAnswerChunkLimits);
  std::vector<char> out(cap);
  Body b;
  b.Data = Hash("");
  for (std::string_view piece : Pieces(in, cut)) {
    // One piece can take several calls: with a cap of 1, a chunk of 5 data bytes needs at least
    // five.
    while (!piece.empty() && !b.Done && !b.Failed) {
      http::ChunkedDecoder::Step st = d.Decode(piece, out.data(), cap);
      FUZZ_CHECK(st.Consumed <= piece.size() && st.Produced <= cap, "Decode stays in bounds");
      FUZZ_CHECK(st.Done == d.Done(), "Step and decoder agree on the end");
      // The previous hash seeds the next, so the result covers all output so far in order.
      b.Data = Hash(std::string_view(out.data(), st.Produced), b.Data);
      b.Size += st.Produced;
      b.Used += st.Consumed;
      piece.remove_prefix(st.Consumed);
      b.Done = st.Done;
      b.Failed = static_cast<bool>(st.Err);
      // A call that neither took nor gave anything would repeat forever with the same piece.
      FUZZ_CHECK(st.Consumed > 0 || st.Produced > 0 || b.Done || b.Failed, "Decode makes progress");
      if (!piece.empty()) {
        FUZZ_CHECK(st.Produced == cap || b.Done || b.Failed, "Decode stops only for a reason");
      }
    }
    if (b.Done || b.Failed) break;
  }
  if (b.Failed) {
    // Once broken, it stays broken.
    char c;
    // These bytes are a complete empty body on their own, so an error here must come from the
    // state the decoder kept.
    FUZZ_CHECK(static_cast<bool>(d.Decode("0\r\n\r\n", &c, 1).Err), "a failure is final");
  }
  return b;
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  std::string_view in = AsText(data, size);
  const Body whole = decode(in, Cut::Whole, 65536);
  // Each data byte is itself an input byte, and the chunk size lines come on top.
  if (whole.Done) FUZZ_CHECK(whole.Size <= whole.Used, "data never exceeds the coding");
  Rng rng(Hash(in));
  // The 1 + keeps the middle size above zero, since an empty buffer could take no data.
  const std::size_t caps[] = {1, 1 + rng.Below(64), 4096};
  for (Cut cut : kCuts) {
    for (std::size_t cap : caps) {
      FUZZ_CHECK(decode(in, cut, cap) == whole, "same body whole and in pieces");
    }
  }
  return 0;
}
