// The certificate and key files: PEM blocks as DecodePEM finds them, and X509KeyPair on a
// certificate text and a key text (the input split at its first NUL; without one, the same
// text serves as both, like a combined file).
#include "platform/tls/pem.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/tls/keypair.h"
#include "platform/util/base64.h"

namespace kelp::fuzz {
namespace {

// Writes blocks the way PEM files are written: 64 base64 characters a line.
std::string encode(const std::vector<tls::PEMBlock>& blocks) {
  std::string out;
  for (const tls::PEMBlock& b : blocks) {
    out += "-----BEGIN " + b.Type + "-----\n";
    const std::string text = util::Base64Encode(b.Bytes);
    for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    out += "-----END " + b.Type + "-----\n";
  }
  return out;
}

void checkBlocks(std::string_view in) {
  const std::vector<tls::PEMBlock> blocks = tls::DecodePEM(in);
  for (const tls::PEMBlock& b : blocks) {
    FUZZ_CHECK(b.Type.find('\n') == std::string::npos, "a type is on one line");
  }
  const std::vector<tls::PEMBlock> again = tls::DecodePEM(encode(blocks));
  FUZZ_CHECK(again.size() == blocks.size(), "written blocks are found again");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    FUZZ_CHECK(again[i].Type == blocks[i].Type && again[i].Bytes == blocks[i].Bytes,
               "written blocks read back the same");
  }
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  std::string_view in = AsText(data, size);
  checkBlocks(in);
  const std::size_t nul = in.find('\0');
  std::string_view cert = in.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? in : in.substr(nul + 1);
  auto pair = kelp::tls::X509KeyPair(cert, key);
  if (pair.Ok()) {
    const auto& kp = **pair;
    FUZZ_CHECK(kp.Leaf && kp.Key && !kp.ChainDER.empty(), "a pair has a leaf and a key");
    FUZZ_CHECK(X509_check_private_key(kp.Leaf.get(), kp.Key.get()) == 1,
               "the key belongs to the leaf");
  } else {
    FUZZ_CHECK(pair.Err().Message().rfind("tls: ", 0) == 0, "errors read tls: ...");
  }
  return 0;
}
