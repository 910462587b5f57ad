// The chunked decoder in both directions side by side: with the limits of client bodies (4 KiB
// per size line, 1 MiB of trailers) and of answers (none). The limits are their only
// difference. So:
//  - raw bytes: when both accept, they must agree on the data, the end and the bytes taken;
//  - the first byte odd: the input is a recipe for a body encoded in the grammar (plus bytes
//    of the next message), which both must decode whole and alike: encode, then decode.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/http/chunked.h"

namespace kelp::fuzz {
namespace {

struct Body {
  std::string Data;
  std::size_t Used = 0;
  bool Done = false;
  bool Failed = false;
};

Body decode(std::string_view in, http::ChunkLimits limits) {
  http::ChunkedDecoder d(limits);
  Body b;
  char out[256];
  while (!in.empty() && !b.Done && !b.Failed) {
    auto st = d.Decode(in, out, sizeof out);
    b.Data.append(out, st.Produced);
    b.Used += st.Consumed;
    in.remove_prefix(st.Consumed);
    b.Done = st.Done;
    b.Failed = static_cast<bool>(st.Err);
  }
  return b;
}

// Up to max bytes of p, each of banned replaced by 'x'.
std::string bytes(FuzzedDataProvider& p, std::size_t max, std::string_view banned) {
  std::string s = p.ConsumeBytesAsString(p.ConsumeIntegralInRange<std::size_t>(0, max));
  for (char& c : s) {
    if (banned.find(c) != std::string_view::npos) c = 'x';
  }
  return s;
}

std::string lineEnd(FuzzedDataProvider& p) { return p.ConsumeBool() ? "\r\n" : "\n"; }

// A size line: hex digits with leading zeros and either letter case, blanks, an extension.
std::string sizeLine(FuzzedDataProvider& p, uint64_t size) {
  static const char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  const char* digits = p.ConsumeBool() ? kLower : kUpper;
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[size & 15]);
    size >>= 4;
  } while (size != 0);
  std::string line(p.ConsumeIntegralInRange<std::size_t>(0, 15 - hex.size()), '0');
  line += hex;
  if (p.ConsumeBool()) line += p.ConsumeBool() ? " " : "\t";
  if (p.ConsumeBool()) line += ";" + bytes(p, 64, "\r\n");
  return line + lineEnd(p);
}

// A body in the grammar both decoders take, then bytes that belong to the next request.
std::string recipe(FuzzedDataProvider& p, std::string& data, std::size_t& body_size) {
  std::string body;
  const int chunks = p.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < chunks; ++i) {
    std::string chunk = p.ConsumeBytesAsString(p.ConsumeIntegralInRange<std::size_t>(1, 300));
    if (chunk.empty()) break;
    body += sizeLine(p, chunk.size()) + chunk + lineEnd(p);
    data += chunk;
  }
  body += sizeLine(p, 0);
  const int trailers = p.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < trailers; ++i) {
    // A trailer line starts with neither CR nor LF and holds no LF.
    body += "T" + bytes(p, 40, "\n") + "\n";
  }
  body += lineEnd(p);
  body_size = body.size();
  return body + p.ConsumeRemainingBytesAsString();
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  if (size == 0) return 0;
  std::string_view in = AsText(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    Body a = decode(in, kelp::http::kRequestChunkLimits),
         b = decode(in, kelp::http::kAnswerChunkLimits);
    if (a.Failed || b.Failed) return 0;
    FUZZ_CHECK(a.Done == b.Done, "both see the end of the body");
    if (a.Done) {
      FUZZ_CHECK(a.Used == b.Used, "both end the body at the same byte");
      FUZZ_CHECK(a.Data == b.Data, "both decode the same data");
    } else {
      // Without an end, one may hand out a chunk's bytes before the other; the shorter
      // output is where both agree.
      std::size_t n = std::min(a.Data.size(), b.Data.size());
      FUZZ_CHECK(a.Data.compare(0, n, b.Data, 0, n) == 0, "both decode the same data");
    }
    return 0;
  }
  FuzzedDataProvider p(data + 1, size - 1);
  std::string want;
  std::size_t body_size = 0;
  const std::string body = recipe(p, want, body_size);
  Body a = decode(body, kelp::http::kRequestChunkLimits),
       b = decode(body, kelp::http::kAnswerChunkLimits);
  FUZZ_CHECK(!a.Failed && a.Done, "the request direction takes the grammar");
  FUZZ_CHECK(!b.Failed && b.Done, "the answer direction takes the grammar");
  FUZZ_CHECK(a.Used == body_size && b.Used == body_size, "both stop at the body's end");
  FUZZ_CHECK(a.Data == want && b.Data == want, "both give the chunks' bytes");
  return 0;
}
