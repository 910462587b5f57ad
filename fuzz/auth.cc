// Proxy-Authorization Basic credentials and the base64 beneath them. The input is a user, a
// password and a field value separated by NUL bytes.
#include "proxysrv/auth.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/http/header.h"
#include "platform/util/base64.h"

namespace kelp::fuzz {
namespace {

std::string_view take(std::string_view& in) {
  std::size_t nul = in.find('\0');
  std::string_view part = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return part;
}

bool check(std::string_view value, std::string_view user, std::string_view pass) {
  http::Header h;
  h.Add("Proxy-Authorization", std::string(value));
  return proxysrv::CheckBasicProxyAuth(h, user, pass);
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  namespace util = kelp::util;
  std::string_view in = AsText(data, size);
  const std::string_view user = take(in), pass = take(in), value = in;

  // Base64 both ways: encoding is decoded back, and a decoded text encodes to its canonical
  // form, which decodes to the same bytes.
  const std::string enc = util::Base64Encode(value);
  auto dec = util::Base64Decode(enc);
  FUZZ_CHECK(dec && *dec == value, "decode(encode(x)) == x");
  if (auto d = util::Base64Decode(value)) {
    auto again = util::Base64Decode(util::Base64Encode(*d));
    FUZZ_CHECK(again && *again == *d, "a decoded text round-trips");
  }

  // The client's own encoding of the credentials is accepted; a user with a colon cannot be
  // told from its password and is never accepted.
  const std::string good =
      "Basic " + util::Base64Encode(std::string(user) + ":" + std::string(pass));
  const bool user_has_colon = user.find(':') != std::string_view::npos;
  FUZZ_CHECK(check(good, user, pass) == !user_has_colon, "the right credentials pass");

  // Any value that passes decodes to exactly user:pass.
  if (check(value, user, pass)) {
    FUZZ_CHECK(value.substr(0, 6) == "Basic ", "only the Basic scheme");
    auto d = util::Base64Decode(value.substr(6));
    FUZZ_CHECK(d && *d == std::string(user) + ":" + std::string(pass),
               "a passing value carries these credentials");
  }
  // The decoder the users file's check starts from reads the same credentials as the test.
  {
    namespace proxysrv = kelp::proxysrv;
    kelp::http::Header h;
    h.Add("Proxy-Authorization", std::string(value));
    const std::optional<proxysrv::BasicCredentials> c = proxysrv::DecodeBasicProxyAuth(h);
    FUZZ_CHECK(!c || c->User().find(':') == std::string_view::npos, "the name ends at a colon");
    FUZZ_CHECK(check(value, user, pass) == (c && proxysrv::SameCredentials(*c, user, pass)),
               "decoding then comparing is the test");
    if (c) {
      FUZZ_CHECK(check(value, c->User(), c->Pass()), "the decoded pair passes its own test");
    }
  }
  // A wrong password never passes.
  const std::string other = std::string(pass) + "x";
  FUZZ_CHECK(!check(good, user, other), "a wrong password fails");
  return 0;
}
