/*
 * Parses URLs and request targets into a URL, writes them back as text, and splits host from port.
 * ParseURL cuts off the fragment and hands the rest to parse; ParseRequestTarget cuts nothing, and
 * sends an authority-form CONNECT target straight to parseAuthority. parse peels the text by
 * shrinking one view: scheme, query, authority, then path. User and password are held decoded,
 * while host, path, query and fragment keep their escapes, so String encodes the first two again
 * and rewrites '#' in path and query. Errors come back as values, and the first one ends the
 * parse.
 */
#include "platform/util/url.h"

#include <algorithm>

namespace kelp::util {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// A "%" not followed by two hex digits, as text for the error; empty when all are valid.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Fewer than two characters after the '%' counts as bad; substr then returns the short tail,
    // so "a%2" reports "%2".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return {};
}

Error escapeError(std::string_view bad) {
  return Error("invalid URL escape \"" + std::string(bad) + "\"");
}

// Decodes %XX escapes; the text must have passed badEscape.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The two reads ahead rely on badEscape having found
      // both digits present.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Escapes what may not stand literally in a userinfo part.
std::string escapeUserinfo(std::string_view s, bool password) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // A ':' is kept only in the password: parsing splits at the first one, so a colon in the user
    // name must go out as "%3A".
    if (isUnreserved(c) || isSubDelim(c) || (password && c == ':')) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Percent-encodes the bytes that may not stand literally in a path or query (space, '"',
// '#', '<', '>', '\\', '^', '`', '{', '|', '}', controls and non-ASCII), so that a target
// taken from a stranger never puts them on a destination's request line. Escapes already in
// the text are kept: they passed badEscape.
std::string escapeTargetPart(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  auto literal = [](unsigned char b) {
    if (b <= 0x20 || b >= 0x7f) return false;
    return std::string_view("\"#<>\\^`{|}").find(static_cast<char>(b)) == std::string_view::npos;
  };
  if (std::all_of(s.begin(), s.end(),
                  [&](char c) { return literal(static_cast<unsigned char>(c)); })) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (literal(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// A "#" that a request target carried in its path or query: written as "%23", so that the
// text reads back as the same URL instead of losing the rest as a fragment.
std::string escapeFragmentMark(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '#') {
      out += "%23";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // controls.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Checks the raw characters and escapes, then splits, then decodes. The order matters: splitting
// before decoding keeps an escaped "%3A" inside the user name. Only the first ':' separates, so
// "op%20x:p%40ss:w" gives "op x" and "p@ss:w".
Error parseUserinfo(std::string_view info, URL& u) {
  for (char c : info) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') {
      return Error("invalid userinfo");
    }
  }
  if (std::string bad = badEscape(info); !bad.empty()) return escapeError(bad);
  u.HasUser = true;
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) {
    u.User = unescape(info);
    return {};
  }
  u.User = unescape(info.substr(0, colon));
  u.Password = unescape(info.substr(colon + 1));
  u.HasPassword = true;
  return {};
}

// port includes its leading ':'; an empty port is allowed.
Error checkPort(std::string_view port) {
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return Error("invalid port \"" + std::string(port) + "\" after host");
  }
  return {};
}

// Checks a host with optional port but stores nothing; an empty host passes. The bracketed form
// takes everything up to the first ']' as the address, and only a port may follow it.
Error parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view inside = host.substr(1, close - 1);
    for (char c : inside) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%' && !isUnreserved(c)) {
        return Error("invalid character in IPv6 host");
      }
    }
    if (std::string bad = badEscape(inside); !bad.empty()) return escapeError(bad);
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return {};
    if (rest[0] != ':') return Error("invalid character after IPv6 host");
    return checkPort(rest);
  }
  // Splitting at the last ':' leaves earlier ones in name, where they are rejected: "fd00::1"
  // gives name "fd00:" and fails, so an IPv6 address needs brackets.
  size_t colon = host.rfind(':');
  std::string_view name = host.substr(0, colon == std::string_view::npos ? host.size() : colon);
  for (char c : name) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != '%') {
      return Error("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  if (std::string bad = badEscape(name); !bad.empty()) return escapeError(bad);
  if (colon != std::string_view::npos) return checkPort(host.substr(colon));
  return {};
}

Error parseAuthority(std::string_view auth, URL& u) {
  // The last '@' ends the userinfo. An earlier one falls inside it and is refused there, so
  // "u@x@h" fails and never yields host "x@h".
  size_t at = auth.rfind('@');
  std::string_view host = auth;
  if (at != std::string_view::npos) {
    if (Error err = parseUserinfo(auth.substr(0, at), u)) return err;
    host = auth.substr(at + 1);
  }
  if (Error err = parseHost(host)) return err;
  u.Host = std::string(host);
  return {};
}

// Splits off a scheme when the text starts with one; "" when it does not.
Result<std::string> takeScheme(std::string_view& rest) {
  // rest changes only when a scheme is found. "1a:b" starts with a digit and "p/q" meets '/'
  // before any ':', so both return "" with rest untouched; a leading ':' is an error.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      std::string scheme(rest.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string();
  }
  return std::string();
}

// Parses everything but the fragment; viaRequest keeps relative references out.
Result<URL> parse(std::string_view text, bool viaRequest) {
  if (hasControl(text)) return Error("invalid control character in URL");
  URL u;
  if (text == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = text;
  auto scheme = takeScheme(rest);
  if (!scheme.Ok()) return scheme.Err();
  u.Scheme = std::move(scheme).Value();

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.ForceQuery = true;
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // A bare "localhost:80" ends up here too, with scheme "localhost" and opaque part "80".
  if (!u.Scheme.empty() && (rest.empty() || rest[0] != '/')) {
    // "mailto:x": no authority and no hierarchical path.
    u.Opaque = std::string(rest);
    return u;
  }
  if (viaRequest && u.Scheme.empty() && (rest.empty() || rest[0] != '/')) {
    return Error("invalid URI for request");
  }
  if (u.Scheme.empty() && !rest.empty() && rest[0] != '/') {
    // takeScheme has already found no scheme in this text, so a ':' before the first '/' is
    // refused. With no '/' find gives npos, larger than any index, and "1a:b" still fails.
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  // For a request target without a scheme, "//h/x" is a path, not host "h"; ParseURL reads the
  // same text as an authority.
  bool authority = rest.substr(0, 2) == "//" && (!u.Scheme.empty() || !viaRequest);
  if (authority) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (Error err = parseAuthority(auth, u)) return err;
  }
  if (std::string bad = badEscape(rest); !bad.empty()) return escapeError(bad);
  // Checked but not decoded, so "%2F" stays distinct from a real '/'.
  u.Path = std::string(rest);
  return u;
}

}  // namespace

std::string URL::String(bool redact) const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) {
        out += escapeUserinfo(User, false);
        if (HasPassword)
          out += ":" + (redact ? std::string("***") : escapeUserinfo(Password, true));
        out += "@";
      }
      out += Host;
    }
    // After an authority, parse leaves Path empty or starting with '/'; this serves a URL whose
    // fields were set directly.
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += "/";
    // Without an authority, a path starting with "//" would read back as one.
    if (Scheme.empty() && Host.empty() && !HasUser && Path.rfind("//", 0) == 0) out += "/.";
    out += escapeFragmentMark(Path);
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + escapeFragmentMark(RawQuery);
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::RequestURI() const {
  std::string out = Opaque.empty() ? escapeTargetPart(Path) : Opaque;
  if (out.empty()) out = "/";
  if (ForceQuery || !RawQuery.empty()) out += "?" + escapeTargetPart(RawQuery);
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  std::string_view frag;
  bool has_frag = false;
  // The first '#' ends everything before it, so it is cut ahead of the '?' search: "/p#a?b" has
  // path "/p", no query and fragment "a?b".
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    frag = text.substr(hash + 1);
    text = text.substr(0, hash);
    has_frag = true;
  }
  auto u = parse(text, false);
  if (!u.Ok()) return u;
  if (has_frag) {
    if (hasControl(frag)) return Error("invalid control character in URL");
    if (std::string bad = badEscape(frag); !bad.empty()) return escapeError(bad);
    u->Fragment = std::string(frag);
  }
  return u;
}

Result<URL> ParseRequestTarget(std::string_view method, std::string_view target) {
  // "h:443" would otherwise be read as scheme "h" with opaque part "443". An empty target or one
  // starting with '/' goes to parse even for CONNECT.
  if (method == "CONNECT" && !target.empty() && target[0] != '/') {
    if (hasControl(target)) return Error("invalid control character in URL");
    URL u;
    if (Error err = parseAuthority(target, u)) return err;
    return u;
  }
  return parse(target, true);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) {
    return Error("address " + std::string(hostport) + ": " + why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    // The last ':' must sit right after the ']'. In "[fd00::1]:80:1" the ']' is at 8 and the last
    // ':' at 12, and position 9 holds a ':', so there are too many colons; "[::1]x:80" lacks a
    // port instead.
    if (close + 1 != colon) {
      return fail(hostport[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

}  // namespace kelp::util
