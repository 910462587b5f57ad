#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header.h"

namespace kelp::proxysrv {

// True when the first "Proxy-Authorization" value carries Basic credentials equal to user and
// pass. The comparison's time does not depend on where the first difference lies.
bool CheckBasicProxyAuth(const http::Header& h, std::string_view user, std::string_view pass);

// The user name of the Basic credentials in the first "Proxy-Authorization" value, right or
// wrong, when they decode to "user:password"; never the password.
std::optional<std::string> BasicProxyUser(const http::Header& h);

}  // namespace kelp::proxysrv
