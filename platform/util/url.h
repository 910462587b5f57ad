#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/util/error.h"

namespace kelp::util {

// A URL reference (RFC 3986) as the relay needs it.
struct URL {
  std::string Scheme;        // lower case; empty for origin form and authority form
  std::string Opaque;        // after "scheme:" when no "/" follows ("mailto:x"); else empty
  std::string User;          // percent-decoded user name of the userinfo
  std::string Password;      // percent-decoded password of the userinfo
  bool HasUser = false;      // userinfo present (possibly empty user)
  bool HasPassword = false;  // a ":" in the userinfo
  std::string Host;          // authority without userinfo: host, or host ":" port
  std::string Path;          // as encoded in the text
  std::string RawQuery;      // after "?", without it
  bool ForceQuery = false;   // a "?" was present (possibly with an empty query)
  std::string Fragment;      // after "#", as encoded

  // The URL as text; with redact the password reads "***".
  std::string String(bool redact = false) const;
  // Path (or "/" when empty), then "?" and the raw query when a "?" was present, with the
  // bytes that may not stand literally in a path or query percent-encoded: it goes into a
  // request line.
  std::string RequestURI() const;
};

// Parses a URL reference: absolute ("http://u:p@h:1/p?q") or relative ("/p", "p?q").
Result<URL> ParseURL(std::string_view text);

// Parses an HTTP/1.x request target: origin form, absolute form, "*", or (for CONNECT)
// authority form, which gives a URL whose Host is the authority and whose Scheme is empty.
Result<URL> ParseRequestTarget(std::string_view method, std::string_view target);

// Splits "host:port" ("[v6]:port" for IPv6, brackets removed). Fails without a port, with
// too many colons or stray brackets; the port text is not checked.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace kelp::util
