// A gzip answer body through util::GzipInflater: output goes piecewise into a small fixed
// buffer and the heap stays bounded whatever the output size (a bomb streams, it is never
// buffered whole); the result does not depend on how input and output were cut.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/util/gzip.h"

namespace kelp::fuzz {
namespace {

// zlib's state and window and the decoder's own: far below this, whatever the output.
constexpr std::size_t kHeapBound = 256 * 1024;
// Output past this is a bomb as far as the check goes; decoding stops there.
constexpr std::size_t kOutputLimit = 64 << 20;

struct Result {
  uint64_t Data = 0;
  std::size_t Size = 0;
  std::size_t Used = 0;
  bool Failed = false;
  bool AtEnd = true;

  bool operator==(const Result&) const = default;
};

Result inflate(std::string_view in, Cut cut, std::size_t cap) {
  const std::size_t heap_before = __sanitizer_get_current_allocated_bytes();
  std::vector<char> out(cap);
  Result r;
  r.Data = Hash("");
  {
    util::GzipInflater z;
    for (std::string_view piece : Pieces(in, cut)) {
      // Call again while the output fills up, as the client does.
      while (!r.Failed && r.Size < kOutputLimit) {
        util::GzipInflater::Step st = z.Inflate(piece, out.data(), cap);
        FUZZ_CHECK(st.Consumed <= piece.size() && st.Produced <= cap, "Inflate stays in bounds");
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
        if (st.Produced < cap) {
          // A call that leaves room in the output has taken all the input it could.
          FUZZ_CHECK(piece.empty(), "input left only when the output is full");
          break;
        }
      }
      if (r.Failed || r.Size >= kOutputLimit) break;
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
  const Result whole = inflate(in, Cut::Whole, 16384);
  Rng rng(Hash(in));
  const std::size_t cap = 1 + rng.Below(512);
  for (Cut cut : {Cut::Whole, Cut::Random, Cut::Bytes}) {
    Result r = inflate(in, cut, cut == Cut::Whole ? cap : 4096);
    // The output limit may be passed at another point; compare only streams below it.
    if (whole.Size < kOutputLimit && r.Size < kOutputLimit) {
      FUZZ_CHECK(r == whole, "same output whole and in pieces");
    }
  }
  return 0;
}
