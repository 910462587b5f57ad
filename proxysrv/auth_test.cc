#include "proxysrv/auth.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/util/base64.h"

namespace kelp::proxysrv {
namespace {

std::string basic(std::string_view userpass) { return "Basic " + util::Base64Encode(userpass); }

TEST(AuthTest, CheckBasicProxyAuth) {
  struct Case {
    const char* what;
    std::vector<std::string> values;  // "Proxy-Authorization" fields in order
    std::string_view user = "op", pass = "s3cret";
    bool want;
  };
  const Case cases[] = {
      {"valid", {basic("op:s3cret")}, "op", "s3cret", true},
      {"no field", {}, "op", "s3cret", false},
      {"first field counts", {basic("op:s3cret"), "Basic bogus"}, "op", "s3cret", true},
      {"wrong first field", {basic("op:wrong"), basic("op:s3cret")}, "op", "s3cret", false},
      {"lower-case scheme", {"basic " + util::Base64Encode("op:s3cret")}, "op", "s3cret", false},
      {"upper-case scheme", {"BASIC " + util::Base64Encode("op:s3cret")}, "op", "s3cret", false},
      {"two spaces", {"Basic  " + util::Base64Encode("op:s3cret")}, "op", "s3cret", false},
      {"tab", {"Basic\t" + util::Base64Encode("op:s3cret")}, "op", "s3cret", false},
      {"scheme only", {"Basic"}, "op", "s3cret", false},
      {"empty value", {""}, "op", "s3cret", false},
      {"pad left out", {"Basic b3A6czNjcmV0MQ"}, "op", "s3cret1", false},
      {"pad present", {"Basic b3A6czNjcmV0MQ=="}, "op", "s3cret1", true},
      {"line feed inside", {"Basic b3A6\nczNjcmV0"}, "op", "s3cret", true},
      {"trailing space", {basic("op:s3cret") + " "}, "op", "s3cret", false},
      {"standard alphabet", {"Basic b3A6czNjcmV0Pj4+"}, "op", "s3cret>>>", true},
      {"URL-safe alphabet refused", {"Basic b3A6czNjcmV0Pj4-"}, "op", "s3cret>>>", false},
      {"no colon", {basic("ops3cret")}, "op", "s3cret", false},
      {"colons in password", {basic("op:a:b:c")}, "op", "a:b:c", true},
      {"colon in accepted user never matches", {basic("o:p:x")}, "o:p", "x", false},
      {"empty password matches empty", {basic("op:")}, "op", "", true},
      {"empty password vs set", {basic("op:")}, "op", "s3cret", false},
      {"wrong user", {basic("Op:s3cret")}, "op", "s3cret", false},
      {"wrong password case", {basic("op:S3cret")}, "op", "s3cret", false},
      {"longer password", {basic("op:s3crets")}, "op", "s3cret", false},
      {"empty credentials", {"Basic "}, "op", "s3cret", false},
      {"NUL in password", {basic(std::string_view("op:s3\0cret", 10))}, "op", "s3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Header h;
    for (const std::string& v : c.values) h.Add("proxy-authorization", v);
    EXPECT_EQ(CheckBasicProxyAuth(h, c.user, c.pass), c.want);
  }
}

}  // namespace
}  // namespace kelp::proxysrv
