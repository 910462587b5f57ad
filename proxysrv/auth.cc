#include "proxysrv/auth.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/util/base64.h"
#include "platform/util/compare.h"

namespace kelp::proxysrv {

bool CheckBasicProxyAuth(const http::Header& h, std::string_view user, std::string_view pass) {
  const http::FieldValues* values = h.Values("Proxy-Authorization");
  const std::string_view value = values ? std::string_view(values->front()) : std::string_view();
  constexpr std::string_view kPrefix = "Basic ";
  if (!value.starts_with(kPrefix)) return false;
  const std::optional<std::string> decoded = util::Base64Decode(value.substr(kPrefix.size()));
  if (!decoded) return false;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  const std::string_view given(*decoded);
  // Both comparisons always run, so the answer's timing does not tell which part was wrong.
  const bool user_ok = util::ConstantTimeEqual(given.substr(0, colon), user);
  const bool pass_ok = util::ConstantTimeEqual(given.substr(colon + 1), pass);
  return user_ok & pass_ok;
}

}  // namespace kelp::proxysrv
