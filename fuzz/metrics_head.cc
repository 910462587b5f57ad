// The metrics listener's request heads, as any stranger who reaches the listener sends them:
// every prefix of a buffer is parsed the way a connection parses what it has read so far.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/metrics/head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  using kelp::metrics::Head;
  using kelp::metrics::HeadStatus;
  const std::string_view in = AsText(data, size);
  // The listener's limit, and a small one the fuzzer reaches easily.
  for (const std::size_t limit : {std::size_t{8192}, std::size_t{64}}) {
    Head whole;
    const HeadStatus st = kelp::metrics::ParseHead(in, limit, &whole);
    if (st == HeadStatus::kComplete) {
      FUZZ_CHECK(whole.Length <= limit && whole.Length <= in.size(), "a head within the limit");
      FUZZ_CHECK(!whole.Path.empty() && whole.Path[0] == '/', "an origin-form path");
      FUZZ_CHECK(whole.Path.find('?') == std::string_view::npos, "the query cut off");
      FUZZ_CHECK(whole.Method.data() >= in.data() &&
                     whole.Path.data() + whole.Path.size() <= in.data() + whole.Length,
                 "views into the head");
      Head again;
      FUZZ_CHECK(kelp::metrics::ParseHead(in.substr(0, whole.Length), limit, &again) ==
                         HeadStatus::kComplete &&
                     again.Length == whole.Length && again.Path == whole.Path &&
                     again.KeepAlive == whole.KeepAlive,
                 "the head alone parses the same");
    }
    if (st == HeadStatus::kTooLarge) FUZZ_CHECK(in.size() >= limit, "too large only past it");
    // Read a piece at a time with the end looked for only in what is new, as the listener
    // does: the first verdict that is not "incomplete" is the one the whole buffer gives.
    std::size_t searched = 0;
    for (std::size_t cut = 1 + Hash(in) % 5; cut <= in.size() + 4; cut += 1 + cut / 5) {
      const std::string_view part = in.substr(0, std::min(cut, in.size()));
      Head h;
      const HeadStatus got = kelp::metrics::ParseHead(part, limit, &h, &searched);
      if (got == HeadStatus::kIncomplete) continue;
      Head direct;
      FUZZ_CHECK(got == kelp::metrics::ParseHead(part, limit, &direct) &&
                     (got != HeadStatus::kComplete || h.Length == direct.Length),
                 "looking only at new bytes finds what a whole look finds");
      break;
    }
    // A prefix that was already complete, too large or bad would have been answered then.
    for (std::size_t cut = Hash(in) % 7; cut < in.size(); cut += 1 + cut / 3) {
      Head h;
      const HeadStatus part = kelp::metrics::ParseHead(in.substr(0, cut), limit, &h);
      if (part == HeadStatus::kComplete) {
        FUZZ_CHECK(st == HeadStatus::kComplete && h.Length == whole.Length,
                   "a complete prefix holds the same head");
      }
    }
  }
  return 0;
}
