#include "proxysrv/allow.h"

namespace kelp::proxysrv {

bool Allowlist::AllowedDest(std::string_view host, std::string_view port) const {
  // Only literals: a host name is never resolved.
  const std::optional<util::IP> ip = util::ParseIP(host);
  if (!ip) return false;
  if (!CIDR) return false;
  if (!CIDR->Contains(*ip)) return false;
  return port == Port;
}

}  // namespace kelp::proxysrv
