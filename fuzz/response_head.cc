// The destination's status line and fields: the end of the head is found as bytes arrive
// (FindHeadEnd carries its progress between calls), then ParseResponseHead reads it.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/http/header.h"
#include "platform/http/lex.h"
#include "platform/httpclient/wire.h"

namespace kelp::fuzz {
namespace {

namespace wire = httpclient::wire;

// The end of the head as the client finds it with the input arriving in pieces: 0 while
// incomplete.
std::size_t headEnd(std::string_view in, Cut cut) {
  std::size_t scan = 0, have = 0;
  for (std::string_view piece : Pieces(in, cut)) {
    have += piece.size();
    std::size_t end = wire::FindHeadEnd(in.substr(0, have), scan);
    FUZZ_CHECK(end <= have, "the end lies within the bytes seen");
    FUZZ_CHECK(scan <= have, "the scan resumes within the bytes seen");
    if (end != 0) return end;
  }
  return 0;
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  namespace wire = kelp::httpclient::wire;
  std::string_view in = AsText(data, size);
  const std::size_t end = headEnd(in, Cut::Whole);
  for (Cut cut : {Cut::Bytes, Cut::Random}) {
    FUZZ_CHECK(headEnd(in, cut) == end, "same head end whole and in pieces");
  }
  // Without an end, the client parses nothing; with one it parses exactly the head.
  std::string_view head = end != 0 ? in.substr(0, end) : in;
  if (end != 0) {
    FUZZ_CHECK(head.back() == '\n', "a head ends in a line feed");
    FUZZ_CHECK(wire::HeadLengthWithoutEnd(head) < end, "the empty line is not counted");
  }
  auto r = wire::ParseResponseHead(head);
  if (!r.Ok()) {
    FUZZ_CHECK(!r.Err().Message().empty(), "a failure says why");
    return 0;
  }
  FUZZ_CHECK(r->Status >= 100 && r->Status <= 999, "three-digit status");
  FUZZ_CHECK(r->ProtoMajor == 1 && r->ProtoMinor >= 0 && r->ProtoMinor <= 9, "HTTP/1.x");
  for (const auto& [name, values] : r->Headers) {
    FUZZ_CHECK(kelp::http::IsToken(name), "names are tokens");
    for (std::string_view v : values) {
      for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK((b >= 0x20 || b == '\t') && b != 0x7f, "no control byte in a relayed value");
      }
    }
  }
  if (const auto lens = r->Headers.Values("Content-Length")) {
    FUZZ_CHECK(lens->size() == 1, "one Content-Length after the parse");
    for (char c : lens->front()) FUZZ_CHECK(c >= '0' && c <= '9', "a length is digits");
  }
  return 0;
}
