// The HTTP/1 request head as a client sends it: request line and fields, fed whole and in
// pieces, with the default and a small size limit; a good head must relay cleanly.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "fuzz/relay.h"
#include "platform/http/header.h"
#include "platform/http1/parser.h"

namespace kelp::fuzz {
namespace {

// Everything a parse decided, in a form that compares.
struct Outcome {
  std::size_t Taken = 0;
  bool Finished = false;
  http1::ParseError Err = http1::ParseError::kNone;
  std::string Method, RawTarget, Target, Host;
  http::Header Headers;
  int ProtoMajor = 0, ProtoMinor = 0;
  int64_t ContentLength = 0;
  bool Chunked = false, Close = false, KeepAlive10 = false, ExpectContinue = false;

  bool operator==(const Outcome&) const = default;
};

Outcome parse(std::string_view in, Cut cut, std::size_t max) {
  http1::RequestParser p(max);
  Outcome o;
  for (std::string_view piece : Pieces(in, cut)) {
    std::size_t n = p.Feed(piece);
    FUZZ_CHECK(n <= piece.size(), "Feed takes at most what it is given");
    o.Taken += n;
    if (n < piece.size()) FUZZ_CHECK(p.Finished(), "Feed leaves bytes only once finished");
    if (p.Finished()) break;
  }
  FUZZ_CHECK(p.Received() == o.Taken, "Received counts the bytes taken");
  o.Finished = p.Finished();
  if (!o.Finished) return o;
  o.Err = p.Err();
  if (o.Err != http1::ParseError::kNone) return o;
  http1::RequestHead& h = p.Head();
  o.Method = h.Method;
  o.RawTarget = h.RawTarget;
  o.Target = h.Target.String();
  o.Host = h.Host;
  o.Headers = h.Headers;
  o.ProtoMajor = h.ProtoMajor;
  o.ProtoMinor = h.ProtoMinor;
  o.ContentLength = h.ContentLength;
  o.Chunked = h.Chunked;
  o.Close = h.Close;
  o.KeepAlive10 = h.KeepAlive10;
  o.ExpectContinue = h.ExpectContinue;
  return o;
}

// What a good head promises the connection and the relay.
void checkGood(std::string_view in, std::size_t max) {
  http1::RequestParser p(max);
  p.Feed(in);
  if (!p.Finished() || p.Err() != http1::ParseError::kNone) return;
  const http1::RequestHead& h = p.Head();
  FUZZ_CHECK(h.ProtoMajor == 1 || h.Method == "PRI", "only HTTP/1.x or the HTTP/2 preface");
  FUZZ_CHECK(h.Chunked == (h.ContentLength == -1), "chunked and only chunked has length -1");
  FUZZ_CHECK(h.ContentLength >= -1, "no other negative length");
  if (h.Chunked) FUZZ_CHECK(!h.Headers.Has("Content-Length"), "chunked drops Content-Length");
  FUZZ_CHECK(!h.Headers.Has("Host"), "Host is kept apart");
  FUZZ_CHECK(!h.Headers.Has("Transfer-Encoding"), "Transfer-Encoding is consumed");
  for (const auto& [name, values] : h.Headers) {
    FUZZ_CHECK(!name.empty() && http::IsCanonicalKey(name), "names are canonical");
    for (char c : name) FUZZ_CHECK(IsTokenChar(c), "names are tokens");
    for (std::string_view v : values) {
      for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK((b >= 0x20 || b == '\t') && b != 0x7f, "no control byte in a value");
      }
    }
  }
  CheckRelay(h.Method, h.Target, h.Headers);
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  std::string_view in = AsText(data, size);
  // Between 64 and 575: a remainder of 0 gives 64, one of 511 gives 575. Taken from the input's
  // hash, so all cuts of one input share the same limit.
  const std::size_t small = 64 + Hash(in) % 512;
  for (std::size_t max : {std::size_t{1048576 + 4096}, small}) {
    const Outcome whole = parse(in, Cut::Whole, max);
    for (Cut cut : {Cut::Bytes, Cut::Random}) {
      // The outcomes must match for refused heads too, so a limit has to strike at the same byte
      // with the same error in each cut.
      FUZZ_CHECK(parse(in, cut, max) == whole, "same head whole and in pieces");
    }
    if (whole.Finished && whole.Err == kelp::http1::ParseError::kNone) checkGood(in, max);
    // Runs for good and refused heads alike; the answer is dropped, as only making it is
    // exercised.
    if (whole.Finished) (void)kelp::http1::OwnAnswer(whole.Err);
  }
  return 0;
}
