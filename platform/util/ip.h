#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/util/error.h"

namespace kelp::util {

// An IP address as 16 bytes; IPv4 addresses in their IPv4-mapped form (::ffff:a.b.c.d).
using IP = std::array<uint8_t, 16>;

// Parses an IP literal: dotted IPv4 without leading zeros, or IPv6 text (with an optional
// IPv4 tail). No brackets, zones, ports or surrounding spaces.
std::optional<IP> ParseIP(std::string_view text);

// True for ::ffff:a.b.c.d, the form every IPv4 address takes.
bool IsIPv4Mapped(const IP& ip);

// A network: address and mask of 4 bytes (written in IPv4 form) or 16 bytes (IPv6 form);
// the address has every bit beyond the prefix cleared.
struct Network {
  std::array<uint8_t, 16> Addr{};
  std::array<uint8_t, 16> Mask{};
  int Len = 0;  // bytes used: 4 or 16

  int PrefixLen() const;
  // True when ip lies in the network. An IPv6-form network whose address is IPv4-mapped
  // counts as the IPv4 network it maps; an address never belongs to a network of the other
  // kind, so ::/0 holds no IPv4 address.
  bool Contains(const IP& ip) const;
  // "10.0.0.0/8", "2001:db8::/32" (IPv6 in full groups, lower case, no compression).
  std::string String() const;
};

// Parses "address/prefix"; any failure gives "invalid CIDR address: <text>".
Result<Network> ParseCIDR(std::string_view text);

}  // namespace kelp::util
