// A gzip answer body through util::GzipInflater: output goes piecewise into a small fixed
// buffer and the heap stays bounded whatever the output size (a bomb streams, it is never
// buffered whole); the result does not depend on how input and output were cut.
#include "platform/util/gzip.h"

#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"

namespace kelp::fuzz {
namespace {

// zlib's state and window and the decoder's own: far below this, whatever the output.
constexpr std::size_t kHeapBound = 256 * 1024;
struct Result {
  uint64_t Data = 0;     // hash of the output
  std::size_t Size = 0;  // bytes of output, at most the limit
  std::size_t Used = 0;  // input taken
  bool Failed = false;
  bool AtEnd = true;

  bool operator==(const Result&) const = default;
};

// Decodes in, cut as given, through an output buffer of cap bytes, until limit bytes of
// output: exactly that many, so that runs with other cuts and buffers compare.
Result inflate(std::string_view in, Cut cut, std::size_t cap, std::size_t limit) {
  // Cut before the heap is measured: a byte-wise cut of a long input is itself a quarter
  // megabyte of views, which is not the decoder's.
  const std::vector<std::string_view> pieces = Pieces(in, cut);
  const std::size_t heap_before = __sanitizer_get_current_allocated_bytes();
  std::vector<char> out(cap);
  Result r;
  r.Data = Hash("");
  {
    util::GzipInflater z;
    for (std::string_view piece : pieces) {
      // Call again while the output fills up, as the client does.
      while (!r.Failed && r.Size < limit) {
        const std::size_t room = std::min(cap, limit - r.Size);
        util::GzipInflater::Step st = z.Inflate(piece, out.data(), room);
        FUZZ_CHECK(st.Consumed <= piece.size() && st.Produced <= room, "Inflate stays in bounds");
        r.Data = Hash(std::string_view(out.data(), st.Produced), r.Data);
        r.Size += st.Produced;
        r.Used += st.Consumed;
        piece.remove_prefix(st.Consumed);
        const std::size_t heap = __sanitizer_get_current_allocated_bytes();
        FUZZ_CHECK(heap < heap_before + cap + kHeapBound, "decoding holds no growing buffer");
        if (st.Err) {
          r.Failed = true;
          break;
        }
        if (st.Produced < room) {
          // A call that leaves room in the output has taken all the input it could.
          FUZZ_CHECK(piece.empty(), "input left only when the output is full");
          break;
        }
      }
      if (r.Failed || r.Size >= limit) break;
    }
    r.AtEnd = z.AtMemberEnd();
  }
  return r;
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  std::string_view in = AsText(data, size);
  // A bomb streams: up to 64 MiB of output through a 16 KiB buffer, the heap flat.
  const Result whole = inflate(in, Cut::Whole, 16384, 64 << 20);
  // Other cuts and buffers give the same first 256 KiB (and all of a shorter output).
  constexpr std::size_t kCompared = 256 << 10;
  const Result first = inflate(in, Cut::Whole, 16384, kCompared);
  if (whole.Size < kCompared) FUZZ_CHECK(first == whole, "the limit changes nothing below it");
  Rng rng(Hash(in));
  const std::size_t caps[] = {1 + rng.Below(512), 4096, 4096};
  const Cut cuts[] = {Cut::Whole, Cut::Random, Cut::Bytes};
  for (int i = 0; i < 3; ++i) {
    Result r = inflate(in, cuts[i], caps[i], kCompared);
    FUZZ_CHECK(r.Data == first.Data && r.Size == first.Size && r.Failed == first.Failed,
               "same output whole and in pieces");
    // Below the limit every byte of input was looked at the same way.
    if (first.Size < kCompared && !first.Failed) {
      FUZZ_CHECK(r.Used == first.Used && r.AtEnd == first.AtEnd, "same input taken");
    }
  }
  return 0;
}
