#pragma once

#include <string_view>

#include "platform/http/header.h"

namespace kelp::proxysrv {

// True when the first "Proxy-Authorization" value carries Basic credentials equal to user and
// pass. The comparison's time does not depend on where the first difference lies.
bool CheckBasicProxyAuth(const http::Header& h, std::string_view user, std::string_view pass);

}  // namespace kelp::proxysrv
