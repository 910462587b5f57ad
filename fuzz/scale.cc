// Cost per byte: the input's first byte picks a parser, the rest is a unit that is repeated
// up to about 512 KiB (for fields, each copy under a name of its own), and the result is
// parsed once. A parser whose cost is linear takes a few hundred milliseconds under the
// sanitizers; a quadratic one passes the per-input time limit of scripts/fuzz.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/http/chunked.h"
#include "platform/http1/parser.h"
#include "platform/httpclient/wire.h"
#include "platform/tls/pem.h"
#include "platform/util/url.h"

namespace kelp::fuzz {
namespace {

constexpr std::size_t kSize = 512 * 1024;

// unit repeated to about kSize bytes; with names, each copy follows "F<n>" of its own.
std::string repeat(std::string_view unit, bool names) {
  std::string out;
  out.reserve(kSize + 64);
  for (std::size_t i = 0; out.size() < kSize; ++i) {
    if (names) out.append("F").append(std::to_string(i));
    out.append(unit);
    if (unit.empty() && !names) break;
  }
  return out;
}

void chunked(const std::string& body, http::ChunkLimits limits) {
  http::ChunkedDecoder d(limits);
  std::vector<char> out(65536);
  std::string_view in = body;
  for (int guard = 0; !in.empty() && guard < (1 << 24); ++guard) {
    auto st = d.Decode(in, out.data(), out.size());
    in.remove_prefix(st.Consumed);
    if (st.Done || st.Err || (st.Consumed == 0 && st.Produced == 0)) break;
  }
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  if (size == 0 || size > 256) return 0;
  std::string_view unit = AsText(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {  // a client's request head with many fields
      std::string head = "GET http://172.24.3.7/ HTTP/1.1\r\nHost: 172.24.3.7\r\n" +
                         repeat(unit, true) + "\r\n\r\n";
      kelp::http1::RequestParser p;
      p.Feed(head);
      break;
    }
    case 1: {  // a destination's answer head with many fields
      std::string head = "HTTP/1.1 200 OK\r\n" + repeat(unit, true) + "\r\n\r\n";
      std::size_t scan = 0;
      std::size_t end = kelp::httpclient::wire::FindHeadEnd(head, scan);
      (void)kelp::httpclient::wire::ParseResponseHead(
          std::string_view(head).substr(0, end != 0 ? end : head.size()));
      break;
    }
    case 2:
      chunked(repeat(unit, false) + "0\r\n\r\n", kelp::http::kRequestChunkLimits);
      break;
    case 3:
      chunked(repeat(unit, false) + "0\r\n\r\n", kelp::http::kAnswerChunkLimits);
      break;
    case 4: {  // a long request target
      std::string target = "http://172.24.3.7/" + repeat(unit, false);
      (void)kelp::util::ParseRequestTarget("GET", target);
      (void)kelp::util::ParseURL(target);
      break;
    }
    case 5:  // certificate files
      (void)kelp::tls::DecodePEM(repeat(unit, false));
      break;
  }
  return 0;
}
