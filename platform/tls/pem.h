#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelp::tls {

// One PEM block: the type from its BEGIN line and its decoded bytes.
struct PEMBlock {
  std::string Type;
  std::string Bytes;
};

// Every well-formed PEM block of data in order. Text outside blocks, header lines inside a block
// ("Proc-Type: ...") and blocks whose base64 or END line is broken are skipped.
std::vector<PEMBlock> DecodePEM(std::string_view data);

}  // namespace kelp::tls
