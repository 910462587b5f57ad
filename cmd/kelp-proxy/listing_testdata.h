#pragma once

// The help listing with no KELP_PROXY_ variable set and the invocation name "kelp-proxy";
// shared by the unit and end-to-end tests that compare it byte for byte.

#include <string_view>

namespace kelp::testutil {

inline constexpr std::string_view kDefaultListing =
    "Usage of kelp-proxy:\n"
    "  -allow-cidr string\n"
    "    \tpermitted destination network (default \"172.24.0.0/14\")\n"
    "  -cert string\n"
    "    \tTLS certificate PEM (certmonger-issued)\n"
    "  -key string\n"
    "    \tTLS private key PEM\n"
    "  -listen string\n"
    "    \tbind address, e.g. [2a09:...::2]:8443\n"
    "  -pass string\n"
    "    \tBasic proxy-auth password\n"
    "  -timeout duration\n"
    "    \tupstream request timeout (default 10s)\n"
    "  -upstream-bind string\n"
    "    \tlocal source IP for switch-bound connections (e.g. the mgmt gateway)\n"
    "  -upstream-port string\n"
    "    \tpermitted destination port (default \"80\")\n"
    "  -user string\n"
    "    \tBasic proxy-auth user (default \"op\")\n";

}  // namespace kelp::testutil
