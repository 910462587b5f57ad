// Request targets and URLs: ParseRequestTarget as the HTTP/1 parser and the HTTP/2 stream
// call it, ParseURL as the client calls it on the outgoing URL, SplitHostPort as the
// destination check and the dialler call it.
#include "platform/util/url.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "fuzz/relay.h"
#include "platform/http/header.h"

namespace kelp::fuzz {
namespace {

// a read back from the text of b. A relative path starting with "//" prints with "/." in
// front, the same path once dot segments go, so that it does not read back as an authority.
bool same(const util::URL& a, const util::URL& b) {
  const bool dotted =
      b.Scheme.empty() && b.Host.empty() && !b.HasUser && b.Path.rfind("//", 0) == 0;
  return a.Scheme == b.Scheme && a.Opaque == b.Opaque && a.User == b.User &&
         a.Password == b.Password && a.HasUser == b.HasUser && a.HasPassword == b.HasPassword &&
         a.Host == b.Host && a.Path == (dotted ? "/." + b.Path : b.Path) &&
         a.RawQuery == b.RawQuery && a.ForceQuery == b.ForceQuery && a.Fragment == b.Fragment;
}

// Printing a parsed URL and parsing the text again gives the same URL and the same text.
void roundTrip(const util::URL& u) {
  const std::string text = u.String();
  auto again = util::ParseURL(text);
  FUZZ_CHECK(again.Ok(), "a printed URL parses");
  FUZZ_CHECK(same(*again, u), "a printed URL parses to the same URL");
  FUZZ_CHECK(again->String() == text, "printing is stable");
  const std::string redacted = u.String(true);
  if (u.HasPassword) FUZZ_CHECK(redacted.find(":***@") != std::string::npos, "password hidden");
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  namespace util = kelp::util;
  std::string_view in = AsText(data, size);

  if (auto u = util::ParseURL(in); u.Ok()) roundTrip(*u);

  const kelp::http::Header none;
  for (std::string_view method : {"GET", "OPTIONS", "CONNECT"}) {
    auto t = util::ParseRequestTarget(method, in);
    if (!t.Ok()) continue;
    if (method == "CONNECT" && !in.empty() && in[0] != '/') {
      // Userinfo aside, the host is the text as sent.
      const std::size_t at = in.rfind('@');
      const std::string_view host = at == std::string_view::npos ? in : in.substr(at + 1);
      FUZZ_CHECK(t->Scheme.empty() && t->Host == host, "authority form is the host as sent");
      continue;
    }
    CheckRelay(method, *t, none);
  }

  if (auto hp = util::SplitHostPort(in); hp.Ok()) {
    FUZZ_CHECK(hp->first.size() + hp->second.size() < in.size(), "the parts come from the text");
    FUZZ_CHECK(hp->second.find(':') == std::string::npos, "no colon in the port");
  }
  return 0;
}
