#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/util/ip.h"

namespace kelp::proxysrv {

// The one permitted destination network and port.
struct Allowlist {
  std::shared_ptr<const util::Network> CIDR;  // absent: nothing is permitted
  std::string Port;                           // compared as text

  // True when host is an IP literal inside CIDR and port equals Port byte for byte.
  bool AllowedDest(std::string_view host, std::string_view port) const;
};

}  // namespace kelp::proxysrv
