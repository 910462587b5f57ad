// A client's request body after its head: Content-Length takes exactly its bytes, chunked
// runs through the chunked decoder with the limits of client bodies. The decoder is fed whole, byte
// by byte and in pieces, into output buffers of several sizes; data, end and the bytes left for the
// next request must not depend on how the input was cut.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/http/chunked.h"
#include "platform/http1/parser.h"

namespace kelp::fuzz {
namespace {

struct Body {
  uint64_t Data = 0;     // hash of the data bytes
  std::size_t Size = 0;  // number of data bytes
  std::size_t Used = 0;  // input bytes taken: what follows belongs to the next request
  bool Done = false;
  bool Failed = false;

  bool operator==(const Body&) const = default;
};

Body decode(std::string_view in, Cut cut, std::size_t cap) {
  http::ChunkedDecoder d(http::kRequestChunkLimits);
  std::vector<char> out(cap);
  Body b;
  b.Data = Hash("");
  for (std::string_view piece : Pieces(in, cut)) {
    while (!piece.empty() && !d.Done() && !d.Failed()) {
      auto st = d.Decode(piece, out.data(), cap);
      const std::size_t used = st.Consumed, wrote = st.Produced;
      FUZZ_CHECK(used <= piece.size() && wrote <= cap, "Decode stays within its buffers");
      FUZZ_CHECK(used > 0 || wrote > 0 || d.Done() || d.Failed(), "Decode makes progress");
      b.Data = Hash(std::string_view(out.data(), wrote), b.Data);
      b.Size += wrote;
      b.Used += used;
      piece.remove_prefix(used);
      // Input left over means the output was full, the body ended or the coding broke.
      if (!piece.empty()) {
        FUZZ_CHECK(wrote == cap || d.Done() || d.Failed(), "Decode stops only for a reason");
      }
    }
    if (d.Done() || d.Failed()) break;
  }
  b.Done = d.Done();
  b.Failed = d.Failed();
  FUZZ_CHECK(!(b.Done && b.Failed), "done and failed at once");
  return b;
}

void chunked(std::string_view body) {
  const Body whole = decode(body, Cut::Whole, 65536);
  if (whole.Done) FUZZ_CHECK(whole.Size <= whole.Used, "data never exceeds the coding");
  Rng rng(Hash(body));
  const std::size_t caps[] = {1, 1 + rng.Below(64), 4096};
  for (Cut cut : kCuts) {
    for (std::size_t cap : caps) {
      Body b = decode(body, cut, cap);
      FUZZ_CHECK(b == whole, "same body whole and in pieces");
    }
  }
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  std::string_view in = AsText(data, size);
  kelp::http1::RequestParser p;
  std::size_t head = p.Feed(in);
  std::string_view body = in.substr(head);
  if (p.Finished() && p.Err() == kelp::http1::ParseError::kNone) {
    const auto& h = p.Head();
    if (h.Chunked) {
      chunked(body);
    } else {
      FUZZ_CHECK(h.ContentLength >= 0, "a length for every body that is not chunked");
    }
  } else {
    // Heads that do not parse still exercise the decoder on arbitrary bytes.
    chunked(in);
  }
  return 0;
}
