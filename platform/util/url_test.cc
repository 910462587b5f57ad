/*
 * Checks URL parsing, its error texts, both written forms and host-port splitting, each with a
 * table of rows run through one loop. The trace line puts a row's input into its failure message.
 * An ASSERT on the result guards the accesses that follow, since they need a parsed value, while
 * EXPECT lets one row report several wrong fields. One test chains the functions: it parses a
 * target, writes it with String and parses that text again.
 */
#include "platform/util/url.h"

#include <gtest/gtest.h>

namespace kelp::util {
namespace {

TEST(URLTest, ParseParts) {
  struct Case {
    std::string_view text;
    std::string scheme, user, password, host, path, query;
    bool has_user, has_password, force_query;
    // Defaults let rows without an opaque part or fragment leave these two out.
    std::string opaque = "";
    std::string fragment = "";
  };
  const Case cases[] = {
      {"http://172.24.3.7/status?x=1", "http", "", "", "172.24.3.7", "/status", "x=1", false, false,
       true},
      {"HTTP://172.24.3.7/", "http", "", "", "172.24.3.7", "/", "", false, false, false},
      {"http://172.24.3.7", "http", "", "", "172.24.3.7", "", "", false, false, false},
      {"http://172.24.3.7:/", "http", "", "", "172.24.3.7:", "/", "", false, false, false},
      // userinfo is decoded; the path keeps its escapes
      {"http://op%20x:p%40ss:w@10.0.0.1:8080/a%2Fb", "http", "op x", "p@ss:w", "10.0.0.1:8080",
       "/a%2Fb", "", true, true, false},
      {"http://u@h/", "http", "u", "", "h", "/", "", true, false, false},
      {"http://@h/", "http", "", "", "h", "/", "", true, false, false},
      {"http://[fd00::1]:80/x", "http", "", "", "[fd00::1]:80", "/x", "", false, false, false},
      {"http://[fd00::1]/", "http", "", "", "[fd00::1]", "/", "", false, false, false},
      {"http://h/?", "http", "", "", "h", "/", "", false, false, true},
      {"http://h/p?a=%zz", "http", "", "", "h", "/p", "a=%zz", false, false, true},  // query raw
      {"/p?q#f", "", "", "", "", "/p", "q", false, false, true, "", "f"},
      {"p/q", "", "", "", "", "p/q", "", false, false, false},
      {"//h/p", "", "", "", "h", "/p", "", false, false, false},
      {"mailto:x@y", "mailto", "", "", "", "", "", false, false, false, "x@y"},
      {"", "", "", "", "", "", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.Ok()) << u.Err().Message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->User, c.user);
    EXPECT_EQ(u->Password, c.password);
    EXPECT_EQ(u->HasUser, c.has_user);
    EXPECT_EQ(u->HasPassword, c.has_password);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->ForceQuery, c.force_query);
    EXPECT_EQ(u->Opaque, c.opaque);
    EXPECT_EQ(u->Fragment, c.fragment);
  }
}

TEST(URLTest, ParseErrors) {
  struct Case {
    std::string_view text, want;
  };
  // The explicit length 12 carries the zero byte of the control-character row into the view; built
  // from the bare literal, the view would stop after 10 characters and parse without error. "1a:b"
  // has no scheme because of its leading digit, so it gets the path-segment error, while ":foo"
  // fails in the scheme scan itself.
  const Case cases[] = {
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/a%2", "invalid URL escape \"%2\""},
      {"%", "invalid URL escape \"%\""},
      {"http://h/#%g0", "invalid URL escape \"%g0\""},
      {"http://u%2x@h/", "invalid URL escape \"%2x\""},
      {"http://u p@h/", "invalid userinfo"},
      {std::string_view("http://h/a\0b", 12), "invalid control character in URL"},
      {"http://h/a\x7f", "invalid control character in URL"},
      {"http://h/\r\nX: y", "invalid control character in URL"},
      {":foo", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid character after IPv6 host"},
      {"http://h:8o/", "invalid port \":8o\" after host"},
      {"http://h h/", "invalid character \" \" in host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u.Ok());
    EXPECT_EQ(u.Err().Message(), c.want);
  }
}

TEST(URLTest, StringAndRequestURI) {
  struct Case {
    std::string_view text, plain, redacted, request_uri;
  };
  const Case cases[] = {
      {"http://u:p@h:1/x?y", "http://u:p@h:1/x?y", "http://u:***@h:1/x?y", "/x?y"},
      {"http://u@h", "http://u@h", "http://u@h", "/"},
      {"HTTP://h/?", "http://h/?", "http://h/?", "/?"},
      {"http://a%20b:c%2Fd@h/", "http://a%20b:c%2Fd@h/", "http://a%20b:***@h/", "/"},
      {"http://h/a%2Fb#frag", "http://h/a%2Fb#frag", "http://h/a%2Fb#frag", "/a%2Fb"},
      {"/p?q", "/p?q", "/p?q", "/p?q"},
      // A path of "//" without an authority must not read back as one; after a scheme the
      // empty authority is written and keeps it a path.
      {"////x", "/.//x", "/.//x", "//x"},
      {"http:////x", "http:////x", "http:////x", "//x"},
      // Bytes a request line cannot carry go out percent-encoded; escapes, brackets and the
      // other characters of paths and queries stay as they came.
      {"http://h/a b\"<>?q r", "http://h/a b\"<>?q r", "http://h/a b\"<>?q r",
       "/a%20b%22%3C%3E?q%20r"},
      {"http://h/{x}|\\^`?a[0]={b}", "http://h/{x}|\\^`?a[0]={b}", "http://h/{x}|\\^`?a[0]={b}",
       "/%7Bx%7D%7C%5C%5E%60?a[0]=%7Bb%7D"},
      {"http://h/caf\xC3\xA9?%41=1;x=@:/!$&'()*+,", "http://h/caf\xC3\xA9?%41=1;x=@:/!$&'()*+,",
       "http://h/caf\xC3\xA9?%41=1;x=@:/!$&'()*+,", "/caf%C3%A9?%41=1;x=@:/!$&'()*+,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.Ok()) << u.Err().Message();
    EXPECT_EQ(u->String(), c.plain);
    EXPECT_EQ(u->String(true), c.redacted);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
  }
}

TEST(URLTest, ParseRequestTarget) {
  struct Case {
    std::string_view method, target;
    bool ok;
    std::string scheme, host, path;
  };
  const Case cases[] = {
      {"GET", "http://172.24.3.7/status?x=1", true, "http", "172.24.3.7", "/status"},
      {"GET", "/status", true, "", "", "/status"},
      {"GET", "//not-a-host/x", true, "", "", "//not-a-host/x"},  // origin form keeps it a path
      {"OPTIONS", "*", true, "", "", "*"},
      {"CONNECT", "172.24.3.7:443", true, "", "172.24.3.7:443", ""},
      {"GET", "status", false, "", "", ""},
      {"GET", "", false, "", "", ""},
      {"GET", "/a%zz", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto u = ParseRequestTarget(c.method, c.target);
    ASSERT_EQ(u.Ok(), c.ok) << u.Err().Message();
    if (!c.ok) continue;
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
  }
}

// The relay writes a request target out and parses it again: the host and the request line
// must come through unchanged, also for bytes a target should not hold.
TEST(URLTest, RequestTargetReadsBackAsItself) {
  struct Case {
    std::string_view target, request_uri;
  };
  // In "/a#b?c#d" both '#' stay in path and query, as a request target has no fragment cut; String
  // writes them as "%23", so ParseURL does not take "b?c#d" for a fragment. The second row's "%En"
  // is no valid escape but passes, because it stands in the query, which parse leaves unchecked.
  const Case cases[] = {
      {"http://1.2.3.4/a#b?c#d", "/a%23b?c%23d"},
      {"http://1.2.3.4/?.7#V4T&,..[%En0", "/?.7%23V4T&,..[%En0"},
      {"http://1.2.3.4/a b", "/a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    auto u = ParseRequestTarget("GET", c.target);
    ASSERT_TRUE(u.Ok()) << u.Err().Message();
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.Ok()) << again.Err().Message();
    EXPECT_EQ(again->Host, u->Host);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
    // The second RequestURI starts from text that already holds "%23"; equality shows that escapes
    // are not encoded twice.
    EXPECT_EQ(again->RequestURI(), c.request_uri);
  }
}

TEST(URLTest, SplitHostPort) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string host, port, err;
  };
  // An empty host or port is accepted as long as the ':' is there. "[fd00::1]" has colons only
  // inside its brackets, so it counts as lacking a port; without brackets, "fd00::1:80" has too
  // many colons.
  const Case cases[] = {
      {"172.24.3.7:80", true, "172.24.3.7", "80", ""},
      {"[fd00::1]:80", true, "fd00::1", "80", ""},
      {"h:", true, "h", "", ""},
      {":80", true, "", "80", ""},
      {"172.24.3.7", false, "", "", "address 172.24.3.7: missing port in address"},
      {"[fd00::1]", false, "", "", "address [fd00::1]: missing port in address"},
      {"fd00::1:80", false, "", "", "address fd00::1:80: too many colons in address"},
      {"[fd00::1]:80:1", false, "", "", "address [fd00::1]:80:1: too many colons in address"},
      {"[fd00::1:80", false, "", "", "address [fd00::1:80: missing ']' in address"},
      {"a]b:80", false, "", "", "address a]b:80: unexpected ']' in address"},
      {"a:[80", false, "", "", "address a:[80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.Ok(), c.ok) << hp.Err().Message();
    if (c.ok) {
      EXPECT_EQ(hp->first, c.host);
      EXPECT_EQ(hp->second, c.port);
    } else {
      // Failing rows are compared by full message, address included.
      EXPECT_EQ(hp.Err().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace kelp::util
