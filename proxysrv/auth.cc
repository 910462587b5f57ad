#include "proxysrv/auth.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/util/base64.h"
#include "platform/util/compare.h"

namespace kelp::proxysrv {

namespace {

// The decoded Basic credentials of the first "Proxy-Authorization" value.
std::optional<std::string> basicCredentials(const http::Header& h) {
  const http::FieldValues* values = h.Values("Proxy-Authorization");
  const std::string_view value = values ? std::string_view(values->front()) : std::string_view();
  constexpr std::string_view kPrefix = "Basic ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  return util::Base64Decode(value.substr(kPrefix.size()));
}

}  // namespace

bool CheckBasicProxyAuth(const http::Header& h, std::string_view user, std::string_view pass) {
  const std::optional<std::string> decoded = basicCredentials(h);
  if (!decoded) return false;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  const std::string_view given(*decoded);
  // Both comparisons always run, so the answer's timing does not tell which part was wrong.
  const bool user_ok = util::ConstantTimeEqual(given.substr(0, colon), user);
  const bool pass_ok = util::ConstantTimeEqual(given.substr(colon + 1), pass);
  return user_ok & pass_ok;
}

std::optional<std::string> BasicProxyUser(const http::Header& h) {
  std::optional<std::string> decoded = basicCredentials(h);
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  decoded->resize(colon);
  return decoded;
}

}  // namespace kelp::proxysrv
