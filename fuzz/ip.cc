// IP literals and CIDR networks as the destination check and the settings read them;
// compared with the C library's inet_pton where their rules meet.
#include "platform/util/ip.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"

namespace kelp::fuzz {
namespace {

// What inet_pton makes of text, as the 16 bytes ParseIP gives; false when it refuses.
bool libcParse(std::string_view text, util::IP& ip) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, buf[0], buf[1], buf[2], buf[3]};
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(ip.data(), buf, 16);
    return true;
  }
  return false;
}

void checkNetwork(const util::Network& n, std::string_view text) {
  FUZZ_CHECK(n.Len == 4 || n.Len == 16, "4 or 16 bytes");
  const int prefix = n.PrefixLen();
  FUZZ_CHECK(prefix >= 0 && prefix <= 8 * n.Len, "prefix within the address");
  for (int i = 0; i < n.Len; ++i) {
    FUZZ_CHECK((n.Addr[i] & ~n.Mask[i]) == 0, "no address bit beyond the prefix");
  }
  // The printed network parses back to itself.
  const std::string printed = n.String();
  auto again = util::ParseCIDR(printed);
  FUZZ_CHECK(again.Ok(), "a printed network parses");
  FUZZ_CHECK(again->Addr == n.Addr && again->Mask == n.Mask && again->Len == n.Len,
             "a printed network parses to itself");
  FUZZ_CHECK(again->String() == printed, "printing is stable");
  // The network holds its own address, in the form the proxy compares.
  const std::size_t slash = text.find('/');
  auto addr = util::ParseIP(text.substr(0, slash));
  FUZZ_CHECK(addr.has_value(), "the address part of a network is an IP");
  util::IP base{};
  if (n.Len == 4) {
    base = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, n.Addr[0], n.Addr[1], n.Addr[2], n.Addr[3]};
  } else {
    std::memcpy(base.data(), n.Addr.data(), 16);
  }
  FUZZ_CHECK(n.Contains(base), "a network holds its first address");
  FUZZ_CHECK(n.Contains(*addr) == (util::IsIPv4Mapped(*addr) == util::IsIPv4Mapped(base)),
             "a network holds the address it was written with, unless of the other kind");
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  namespace util = kelp::util;
  std::string_view in = AsText(data, size);

  auto ip = util::ParseIP(in);
  util::IP libc{};
  const bool libc_ok = libcParse(in, libc);
  if (ip && libc_ok) FUZZ_CHECK(*ip == libc, "same address as inet_pton");
  // inet_pton takes leading zeros in IPv4 text ParseIP refuses, and no form ParseIP takes
  // escapes it.
  if (ip) FUZZ_CHECK(libc_ok, "inet_pton takes every address ParseIP takes");

  if (auto n = util::ParseCIDR(in); n.Ok()) checkNetwork(*n, in);
  return 0;
}
