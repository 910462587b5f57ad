#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header.h"

namespace kelp::proxysrv {

// The user and password that a "Proxy-Authorization" value carries, decoded. The decoded bytes
// are wiped when it goes.
class BasicCredentials {
 public:
  BasicCredentials(std::string decoded, std::size_t colon)
      : decoded_(std::move(decoded)), colon_(colon) {}
  ~BasicCredentials();
  BasicCredentials(BasicCredentials&& o) noexcept;
  BasicCredentials& operator=(BasicCredentials&&) = delete;
  BasicCredentials(const BasicCredentials&) = delete;

  std::string_view User() const { return std::string_view(decoded_).substr(0, colon_); }
  std::string_view Pass() const { return std::string_view(decoded_).substr(colon_ + 1); }

 private:
  std::string decoded_;
  std::size_t colon_;
};

// The Basic credentials of the first "Proxy-Authorization" value, or nullopt when there is no
// such field or it does not carry any.
std::optional<BasicCredentials> DecodeBasicProxyAuth(const http::Header& h);

// True when the first "Proxy-Authorization" value carries Basic credentials equal to user and
// pass. The comparison's time does not depend on where the first difference lies.
bool CheckBasicProxyAuth(const http::Header& h, std::string_view user, std::string_view pass);
// The same test on credentials already decoded.
bool SameCredentials(const BasicCredentials& c, std::string_view user, std::string_view pass);

}  // namespace kelp::proxysrv
