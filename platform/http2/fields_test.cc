#include "platform/http2/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp::http2 {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Field keeps state, so the pairs go in as ordered, pseudo-fields before regular ones. A refused
// field is reported under its name but does not stop the loop.
RequestFields block(const Pairs& fields) {
  RequestFields f;
  for (const auto& [k, v] : fields) EXPECT_EQ(f.Field(k, v), RequestFields::Add::kOk) << k;
  return f;
}

// Each row first loads the fields in "before", which must pass, and then checks the verdict on one
// more field. That gives the order and duplicate rows their context: ":path" with "/" is fine
// alone but refused after "x-a".
TEST(FieldsTest, RejectsMalformedFields) {
  struct Case {
    Pairs before;
    std::string name, value;
    bool ok;
  };
  // The NUL row passes a length of 4 to std::string, because without it the string would stop at
  // the zero byte and hold the valid value "nul". A tab is accepted although it is a control
  // character.
  const Case cases[] = {
      {{}, ":method", "GET", true},
      {{}, "x-a", "tab\tinside", true},
      {{}, "X-Upper", "v", false},        // names are lower case on the wire
      {{}, "bad name", "v", false},       // space is no token character
      {{}, "", "v", false},               // empty name
      {{}, "x-a", "line\nbreak", false},  // control character in a value
      {{}, "x-a", std::string("nul\0", 4), false},
      {{}, "x-a", "del\x7f", false},
      {{}, ":status", "200", false},                 // a response pseudo-field
      {{}, ":protocol", "websocket", false},         // not taken
      {{{":path", "/"}}, ":path", "/again", false},  // duplicate pseudo-field
      {{{"x-a", "1"}}, ":path", "/", false},         // pseudo-field after a regular one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ": " << c.value);
    // Every row needs a fresh object, since filled slots and seen_regular_ carry over from one
    // field to the next.
    RequestFields f = block(c.before);
    EXPECT_EQ(f.Field(c.name, c.value) == RequestFields::Add::kOk, c.ok);
  }
}

// Checks the limit from both sides: a list of exactly 1048576 + 320 = 1048896 bytes passes, a
// longer one does not.
TEST(FieldsTest, CountsHeaderListSize) {
  RequestFields f;
  // Each field counts its name, its value and 32 bytes.
  const std::string value(kMaxHeaderListSize - 32 - 5, 'v');
  // The name has 5 bytes and the value 1048896 - 37 = 1048859, so the total lands exactly on the
  // limit. TooLarge compares with > and stays false.
  ASSERT_EQ(f.Field("x-big", value), RequestFields::Add::kOk);
  EXPECT_FALSE(f.TooLarge());
  // Adds 1 + 0 + 32 = 33 bytes and crosses the limit. The result is still kOk, since the field
  // itself is well formed; the caller learns of the size through TooLarge.
  ASSERT_EQ(f.Field("x", ""), RequestFields::Add::kOk);
  EXPECT_TRUE(f.TooLarge());
  EXPECT_EQ(f.Regular.size(), 1u);  // what is past the limit is not kept
}

TEST(FieldsTest, BuildsRequests) {
  const Pairs get_https = {{":method", "GET"}, {":scheme", "https"}, {":authority", "proxy:443"}};
  struct Case {
    std::string what;
    Pairs fields;
    bool end_stream;
    HandOver::Kind kind;
    std::string target;  // Target.String() when served
    std::string host;
    // For served rows this is 0 when the block ended the stream, and -1 when a body follows
    // without a declared length.
    int64_t length;
  };
  // The base is taken by value, so get_https stays unchanged for the next row. The extra fields go
  // at the end, which keeps regular fields behind the pseudo-fields.
  auto with = [](Pairs base, const Pairs& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const Case cases[] = {
      {"origin form stays origin form", with(get_https, {{":path", "/status"}}), true,
       HandOver::Kind::kServe, "/status", "proxy:443", 0},
      {"absolute path is the target", with(get_https, {{":path", "http://127.0.0.1:8/a?b"}}), true,
       HandOver::Kind::kServe, "http://127.0.0.1:8/a?b", "proxy:443", 0},
      {"browser style: http scheme and origin form",
       {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1:8"}, {":path", "/x?y"}},
       true,
       HandOver::Kind::kServe,
       "http://127.0.0.1:8/x?y",
       "127.0.0.1:8",
       0},
      {"http scheme with absolute path stays as sent",
       {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "http://b/"}},
       true,
       HandOver::Kind::kServe,
       "http://b/",
       "a",
       0},
      {"host field when no authority",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h:1"}},
       true,
       HandOver::Kind::kServe,
       "/",
       "h:1",
       0},
      {"body without length", with(get_https, {{":path", "/"}}), false, HandOver::Kind::kServe, "/",
       "proxy:443", -1},
      {"declared length", with(get_https, {{":path", "/"}, {"content-length", "12"}}), false,
       HandOver::Kind::kServe, "/", "proxy:443", 12},
      {"CONNECT takes the authority",
       {{":method", "CONNECT"}, {":authority", "127.0.0.1:443"}},
       false,
       HandOver::Kind::kServe,
       "//127.0.0.1:443",
       "127.0.0.1:443",
       -1},
      {"scheme other than http(s)",
       with({{":method", "GET"}, {":scheme", "ftp"}}, {{":path", "/"}}), true,
       HandOver::Kind::kReset, "", "", 0},
      {"no method",
       {{":scheme", "https"}, {":path", "/"}},
       true,
       HandOver::Kind::kReset,
       "",
       "",
       0},
      {"no path", get_https, true, HandOver::Kind::kReset, "", "", 0},
      {"no scheme", {{":method", "GET"}, {":path", "/"}}, true, HandOver::Kind::kReset, "", "", 0},
      {"CONNECT with a path",
       {{":method", "CONNECT"}, {":authority", "a:1"}, {":path", "/"}},
       true,
       HandOver::Kind::kReset,
       "",
       "",
       0},
      {"bad content-length", with(get_https, {{":path", "/"}, {"content-length", "1x"}}), false,
       HandOver::Kind::kReset, "", "", 0},
      {"conflicting content-lengths",
       with(get_https, {{":path", "/"}, {"content-length", "1"}, {"content-length", "2"}}), false,
       HandOver::Kind::kReset, "", "", 0},
      {"connection field", with(get_https, {{":path", "/"}, {"connection", "close"}}), true,
       HandOver::Kind::kAnswer400, "", "", 0},
      {"te trailers is fine", with(get_https, {{":path", "/"}, {"te", "trailers"}}), true,
       HandOver::Kind::kServe, "/", "proxy:443", 0},
      // The host of a request keeps to the grammar of an HTTP/1 Host value.
      {"authority with a space",
       {{":method", "GET"}, {":scheme", "http"}, {":authority", "a b"}, {":path", "http://b/"}},
       true,
       HandOver::Kind::kReset,
       "",
       "",
       0},
      {"authority with a quote",
       {{":method", "GET"}, {":scheme", "http"}, {":authority", "a\"b"}, {":path", "/"}},
       true,
       HandOver::Kind::kReset,
       "",
       "",
       0},
      {"host field with a slash",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h/x"}},
       true,
       HandOver::Kind::kReset,
       "",
       "",
       0},
      // A path is kept as sent; bytes a request line cannot carry are encoded on the way out.
      {"path with a space",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "http://127.0.0.1:8/a b HTTP/1.0"}},
       true,
       HandOver::Kind::kServe,
       "http://127.0.0.1:8/a b HTTP/1.0",
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r;
    HandOver h = BuildRequest(block(c.fields), c.end_stream, r);
    // Compared as int so that a failure prints a plain number. ASSERT leaves the whole test, so
    // the rows after a wrong verdict do not run.
    ASSERT_EQ(static_cast<int>(h.What), static_cast<int>(c.kind));
    // Rows that are not served leave the target and host columns empty, so there is nothing to
    // compare.
    if (c.kind != HandOver::Kind::kServe) continue;
    EXPECT_EQ(r.Target.String(), c.target);
    EXPECT_EQ(r.Host, c.host);
    EXPECT_EQ(r.ContentLength, c.length);
    // The host is kept in r.Host alone, also when it came from a "host" field.
    EXPECT_FALSE(r.Headers.Has("Host"));
    EXPECT_EQ(r.ProtoMajor, 2);
  }
}

// Adds one field at a time to a request that is valid without it. The message spells the name in
// its canonical form and not as sent: "keep-alive" is reported as "Keep-Alive".
TEST(FieldsTest, AnswersConnectionSpecificFields) {
  struct Case {
    std::string name, value, message;
  };
  const Case cases[] = {
      {"connection", "keep-alive", "request header \"Connection\" is not valid in HTTP/2"},
      {"keep-alive", "5", "request header \"Keep-Alive\" is not valid in HTTP/2"},
      {"proxy-connection", "x", "request header \"Proxy-Connection\" is not valid in HTTP/2"},
      {"transfer-encoding", "chunked",
       "request header \"Transfer-Encoding\" is not valid in HTTP/2"},
      {"upgrade", "h2c", "request header \"Upgrade\" is not valid in HTTP/2"},
      {"te", "gzip", "request header \"TE\" may only be \"trailers\" in HTTP/2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    HandOver h = BuildRequest(
        block({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {c.name, c.value}}), true,
        r);
    EXPECT_EQ(static_cast<int>(h.What), static_cast<int>(HandOver::Kind::kAnswer400));
    // The stream code passes Message on as the text of the 400 answer, so the wording is checked
    // in full.
    EXPECT_EQ(h.Message, c.message);
  }
}

TEST(FieldsTest, AdjustsFieldsBeforeHandOver) {
  http::Request r;
  HandOver h = BuildRequest(block({{":method", "POST"},
                                   {":scheme", "https"},
                                   {":path", "/"},
                                   {"cookie", "a=1"},
                                   {"x-b", "2"},
                                   {"cookie", "c=3"},
                                   {"expect", "100-Continue"},
                                   {"pragma", "no-cache"}}),
                            false, r);
  ASSERT_EQ(static_cast<int>(h.What), static_cast<int>(HandOver::Kind::kServe));
  ASSERT_TRUE(r.Headers.Has("Cookie"));
  EXPECT_EQ(r.Headers.Values("Cookie")->size(), 1u);
  EXPECT_EQ(r.Headers.Get("Cookie"), "a=1; c=3");
  EXPECT_FALSE(r.Headers.Has("Expect"));
  EXPECT_TRUE(h.NeedsContinue);
  EXPECT_EQ(r.Headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Headers.Get("X-B"), "2");

  http::Request other;
  BuildRequest(block({{":method", "GET"},
                      {":scheme", "https"},
                      {":path", "/"},
                      {"expect", "something-else"},
                      {"pragma", "no-cache"},
                      {"cache-control", "max-age=0"}}),
               true, other);
  EXPECT_EQ(other.Headers.Get("Expect"), "something-else");  // only 100-continue goes
  EXPECT_EQ(other.Headers.Get("Cache-Control"), "max-age=0");
}

}  // namespace
}  // namespace kelp::http2
