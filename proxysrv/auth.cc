#include "proxysrv/auth.h"

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/util/base64.h"
#include "platform/util/compare.h"

namespace kelp::proxysrv {

BasicCredentials::~BasicCredentials() { OPENSSL_cleanse(decoded_.data(), decoded_.size()); }

BasicCredentials::BasicCredentials(BasicCredentials&& o) noexcept
    : decoded_(std::move(o.decoded_)), colon_(o.colon_) {
  // A short text moves by copy and stays behind in o's own buffer.
  OPENSSL_cleanse(o.decoded_.data(), o.decoded_.capacity());
}

std::optional<BasicCredentials> DecodeBasicProxyAuth(const http::Header& h) {
  const std::optional<http::ValuesView> values = h.Values("Proxy-Authorization");
  const std::string_view value = values ? values->front() : std::string_view();
  constexpr std::string_view kPrefix = "Basic ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  std::optional<std::string> decoded = util::Base64Decode(value.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::nullopt;
  }
  BasicCredentials c(std::move(*decoded), colon);
  OPENSSL_cleanse(decoded->data(), decoded->capacity());
  return c;
}

bool SameCredentials(const BasicCredentials& c, std::string_view user, std::string_view pass) {
  // Both comparisons always run, so the answer's timing does not tell which part was wrong.
  const bool user_ok = util::ConstantTimeEqual(c.User(), user);
  const bool pass_ok = util::ConstantTimeEqual(c.Pass(), pass);
  return user_ok & pass_ok;
}

bool CheckBasicProxyAuth(const http::Header& h, std::string_view user, std::string_view pass) {
  const std::optional<BasicCredentials> c = DecodeBasicProxyAuth(h);
  return c && SameCredentials(*c, user, pass);
}

}  // namespace kelp::proxysrv
