// Durations as the timeout option and variable give them: ParseDuration on any text, and
// FormatDuration/ParseDuration both ways.
#include "platform/util/duration.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  namespace util = kelp::util;
  std::string_view in = AsText(data, size);

  if (auto d = util::ParseDuration(in); d.Ok()) {
    const std::string text = util::FormatDuration(*d);
    auto again = util::ParseDuration(text);
    FUZZ_CHECK(again.Ok() && *again == *d, "a printed duration parses to itself");
  } else {
    FUZZ_CHECK(d.Err().Message().rfind("time: ", 0) == 0, "errors name the parser");
  }

  // Every count of nanoseconds prints to a text that parses back to it.
  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, 8);
    const util::Duration d(n);
    const std::string text = util::FormatDuration(d);
    auto again = util::ParseDuration(text);
    FUZZ_CHECK(again.Ok(), "a printed duration parses");
    FUZZ_CHECK(*again == d, "a printed duration parses to itself");
  }
  return 0;
}
