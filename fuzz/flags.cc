// The option and environment parser: environment entries, then an empty part, then the
// arguments, all separated by NUL bytes. The password set in the environment never shows in
// any text the parser gives back.
#include "cmd/kelp-proxy/flags.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"

namespace kelp::fuzz {
namespace {

constexpr std::string_view kSecret = "pw-7Q2x-never-shown";

bool same(const cmd::Startup& a, const cmd::Startup& b) {
  const proxysrv::Config &x = a.cfg, &y = b.cfg;
  return a.outcome == b.outcome && a.status == b.status && a.text == b.text &&
         x.Listen == y.Listen && x.CertFile == y.CertFile && x.KeyFile == y.KeyFile &&
         x.User == y.User && x.Pass == y.Pass && x.AllowCIDR == y.AllowCIDR &&
         x.UpstreamPort == y.UpstreamPort && x.UpstreamBind == y.UpstreamBind &&
         x.Timeout == y.Timeout;
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  using kelp::cmd::Startup;
  std::string_view in = AsText(data, size);
  if (in.find(kSecret) != std::string_view::npos) return 0;

  // The first entry for a name counts: this one sets the password.
  std::vector<std::string> env = {"KELP_PROXY_PASS=" + std::string(kSecret)};
  std::vector<std::string> args = {"kelp-proxy"};
  bool in_args = false;
  while (true) {
    std::size_t nul = in.find('\0');
    std::string part(in.substr(0, nul));
    if (!in_args && part.empty() && nul != std::string_view::npos) {
      in_args = true;
    } else {
      (in_args ? args : env).push_back(std::move(part));
    }
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  const kelp::cmd::Environ e(env);
  const Startup s = kelp::cmd::ReadStartup(args, e);
  FUZZ_CHECK(same(s, kelp::cmd::ReadStartup(args, e)), "the same settings every time");
  FUZZ_CHECK(s.text.find(kSecret) == std::string::npos, "the password is never shown");
  switch (s.outcome) {
    case Startup::Outcome::kRun:
      FUZZ_CHECK(s.status == 0 && s.text.empty(), "a run carries no message");
      break;
    case Startup::Outcome::kExit:
      FUZZ_CHECK(s.status == 0 || s.status == 2, "exit status 0 (help) or 2 (bad option)");
      FUZZ_CHECK(s.text.find("Usage of ") != std::string::npos, "the listing follows");
      break;
    case Startup::Outcome::kFatal:
      FUZZ_CHECK(s.status == 1 && (s.text.rfind("kelp-proxy: KELP_PROXY_TIMEOUT=", 0) == 0 ||
                                   s.text.rfind("kelp-proxy: KELP_PROXY_DEST_CONNS=", 0) == 0 ||
                                   s.text.rfind("kelp-proxy: KELP_PROXY_CHECK_CERT=", 0) == 0),
                 "only the timeout, connection limit and certificate check variables are fatal");
      break;
  }
  return 0;
}
