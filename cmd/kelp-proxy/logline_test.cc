#include "cmd/kelp-proxy/logline.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/kelp-proxy/json_testing.h"

namespace kelp::cmd {
namespace {

using testing::JSONNull;
using testing::JSONObject;
using testing::JSONReader;

std::string asJSON(std::string_view s, std::size_t max = kMaxLoggedText) {
  std::string out;
  AppendJSONString(out, s, max);
  return out;
}

TEST(LogLineTest, EscapesEveryHostileByte) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text as is", "GET", R"("GET")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"CR LF cannot end the line", "a\r\nb", R"("a\u000d\u000ab")"},
      {"NUL, tab, ESC, DEL", std::string("\0\t\x1b\x7f", 4), R"("\u0000\u0009\u001b\u007f")"},
      {"valid UTF-8 stays", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"C1 control, line and paragraph separators", "\xC2\x85\xC2\x9B\xE2\x80\xA8\xE2\x80\xA9",
       R"("\u0085\u009b\u2028\u2029")"},
      {"a lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"one U+FFFD per byte of a cut sequence", "\xE2\x82z", "\"\xEF\xBF\xBD\xEF\xBF\xBDz\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong three-byte form", "\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"sequence cut by the end", "\xF0\x9F\x98", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"0xFF", "\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(asJSON(c.in), c.want);
  }
}

// Plain text is checked and copied in steps of 16, 8 and 4 bytes, the last step overlapping
// the one before: one byte to escape must be found at every place of a text of every length
// around those steps.
TEST(LogLineTest, EscapesAByteAtEveryPlaceOfAText) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  const Case cases[] = {
      {"quote", "\"", "\\\""},
      {"control byte", "\x01", "\\u0001"},
      {"DEL", "\x7f", "\\u007f"},
      {"invalid byte", "\xff", "\xEF\xBF\xBD"},
      {"valid sequence", "\xC3\xBC", "\xC3\xBC"},
  };
  for (const Case& c : cases) {
    for (std::size_t n = 0; n <= 40; ++n) {
      const std::string plain(n, 'a');
      ASSERT_EQ(asJSON(plain), "\"" + plain + "\"");
      for (std::size_t at = 0; at <= n; ++at) {
        SCOPED_TRACE(::testing::Message() << c.what << " at " << at << " of " << n);
        const std::string in = plain.substr(0, at) + c.in + plain.substr(at);
        EXPECT_EQ(asJSON(in), "\"" + plain.substr(0, at) + c.want + plain.substr(at) + "\"");
      }
    }
  }
}

TEST(LogLineTest, CutsLongTextsAtTheLimit) {
  EXPECT_EQ(asJSON(std::string(2048, 'a')), "\"" + std::string(2048, 'a') + "\"");
  EXPECT_EQ(asJSON(std::string(2049, 'a')), "\"" + std::string(2048, 'a') + "...\"");
  // The cut is in bytes of the input, before escaping; a sequence it splits is invalid.
  EXPECT_EQ(asJSON("ab\"\xC3\xBC", 4), "\"ab\\\"\xEF\xBF\xBD...\"");
}

TEST(LogLineTest, URLWithoutUserInformationOrQuery) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1/a/b", "http://127.0.0.1/a/b"},
      {"http://127.0.0.1:8080/x?token=s3cret", "http://127.0.0.1:8080/x"},
      {"http://op:pw@127.0.0.1/x", "http://127.0.0.1/x"},
      {"http://a@b:pw@127.0.0.1:81?q#f", "http://127.0.0.1:81"},
      {"HTTP://u@[::1]:80/p#frag", "HTTP://[::1]:80/p"},
      {"http://host?x@y/", "http://host"},  // the "@" is in the query, not user information
      {"/status?session=1", "/status"},     // origin form: its path
      {"/a@b/c", "/a@b/c"},                 // an "@" in a path is no user information
      {"*", "*"},
      {"u:p@10.0.0.1:443", "10.0.0.1:443"},  // authority form
      {"", ""},
      {"http://", "http://"},
      {"http:/a?b", "http:/a"},        // no "//": an authority-form target
      {"a:b://h@x/p", "a:b://x/p"},    // the first "://" ends the scheme
      {"x/y://h@x/p", "x/y://h@x/p"},  // ... only before any "/"
      {"http://averyveryverylongname:pw@10.0.0.1/x", "http://10.0.0.1/x"},
      {"http://a@b@10.0.0.1:8080/c@d?e@f", "http://10.0.0.1:8080/c@d"},
      {"http://10.0.0.1:8080/averyveryverylongpath?q=1",
       "http://10.0.0.1:8080/averyveryverylongpath"},
      {"http://10.0.0.1#f", "http://10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LoggedURL(c.in), c.want);
  }
}

// The time of each record, in turn: the text of a second is kept between records.
TEST(LogLineTest, TimeInUTCWithMilliseconds) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  const Case cases[] = {
      {1797602587412, "2026-12-18T14:03:07.412Z"},
      {1797602587999, "2026-12-18T14:03:07.999Z"},
      {1797602588000, "2026-12-18T14:03:08.000Z"},  // the next second
      {1797602587001, "2026-12-18T14:03:07.001Z"},  // and back
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {0, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    http::RequestRecord r;
    r.Time = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms));
    std::string line;
    AppendRecord(line, r);
    EXPECT_EQ(line.substr(0, 35), std::string("{\"time\":\"") + c.want + "\",");
  }
}

TEST(LogLineTest, RecordIsOneValidJSONLine) {
  using namespace std::chrono;
  http::RequestRecord r;
  r.Conn = 7;
  r.Client = "[::1]:51234";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.Tls = "TLSv1.3";
  r.User = std::string("op\n{\"forged\":1}\xff", 16);
  r.Method = "G\"ET";
  r.Target = "http://op:pw@127.0.0.1:8080/x?q=1";
  r.Dest = "127.0.0.1:8080";
  r.Status = 200;
  r.Result = http::Outcome::kRelayed;
  r.BytesIn = 3;
  r.BytesOut = 12345;
  r.HeadEnd = steady_clock::time_point(seconds(10));
  r.AnswerEnd = r.HeadEnd + microseconds(12345678);
  r.Time = system_clock::time_point(milliseconds(1797602587412));  // 2026-12-18T14:03:07.412Z
  r.Upstream = microseconds(1500);
  r.Reused = true;

  std::string line;
  AppendRecord(line, r);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  line.pop_back();
  EXPECT_EQ(line.find("pw"), std::string::npos);
  std::optional<JSONObject> obj = JSONReader(line).Object();
  ASSERT_TRUE(obj) << line;
  const JSONObject want = {
      {"time", "2026-12-18T14:03:07.412Z"}, {"conn", 7.0}, {"client", "[::1]:51234"},
      {"proto", "HTTP/2.0"}, {"tls", "TLSv1.3"},
      {"user", "op\n{\"forged\":1}\xEF\xBF\xBD"}, {"method", "G\"ET"},
      {"url", "http://127.0.0.1:8080/x"}, {"dest", "127.0.0.1:8080"}, {"status", 200.0},
      {"outcome", "relayed"}, {"bytes_in", 3.0}, {"bytes_out", 12345.0},
      {"duration_ms", 12345.678}, {"upstream_ms", 1.5}, {"reused", true}};
  EXPECT_EQ(*obj, want) << line;
  EXPECT_NE(line.find("\"duration_ms\":12345.678,\"upstream_ms\":1.500,"), std::string::npos);

  // A server's own answer to an unreadable request: what it could not know is null.
  http::RequestRecord own;
  own.ProtoMinor = 0;
  own.Status = 400;
  line.clear();
  AppendRecord(line, own);
  line.pop_back();
  obj = JSONReader(line).Object();
  ASSERT_TRUE(obj) << line;
  for (const char* name : {"tls", "user", "method", "url", "dest", "upstream_ms", "reused"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(obj->at(name), testing::JSONValue(JSONNull{}));
  }
  EXPECT_EQ(obj->at("proto"), testing::JSONValue("HTTP/1.0"));
  EXPECT_EQ(obj->at("outcome"), testing::JSONValue("server-answer"));
  EXPECT_EQ(obj->at("duration_ms"), testing::JSONValue(0.0));
}

// Every text at its longest and made only of bytes that take six each, and every number at
// its largest: the line still fits the buffer it is made in, and is one line of JSON.
TEST(LogLineTest, LongestLineFitsItsBound) {
  using namespace std::chrono;
  const std::string hostile(3 * kMaxLoggedText, '\x01');
  http::RequestRecord r;
  r.Conn = UINT64_MAX;
  r.Client = hostile;
  r.ProtoMajor = 2;
  r.Tls = hostile;
  r.User = hostile;
  r.Method = hostile;
  r.Target = hostile;
  r.Dest = hostile;
  r.Status = INT32_MAX;
  r.Result = http::Outcome::kUpstreamTimeout;
  r.BytesIn = UINT64_MAX;
  r.BytesOut = UINT64_MAX;
  r.AnswerEnd = steady_clock::time_point::max();
  r.Time = system_clock::time_point::max();
  r.Upstream = steady_clock::duration::max();
  r.Reused = false;
  const std::string_view line = FormatRecord(r);
  EXPECT_LE(line.size(), kMaxLineBytes);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  std::optional<JSONObject> obj = JSONReader(line.substr(0, line.size() - 1)).Object();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size(), 16u);
}

}  // namespace
// A thread keeps the texts of its last record: each line must still show its own record,
// whichever text changed from the one before and wherever in the buffer the line starts.
TEST(LogLineTest, RecordsInTurnShowTheirOwnTexts) {
  http::RequestRecord a;
  a.User = "op";
  a.Method = "GET";
  a.Target = "http://127.0.0.1:8080/a";
  a.Dest = "127.0.0.1:8080";
  struct Case {
    const char* name;
    void (*change)(http::RequestRecord&);
  };
  const Case cases[] = {
      {"user", [](http::RequestRecord& r) { r.User = "o\\\"p"; }},
      {"no user", [](http::RequestRecord& r) { r.User.reset(); }},
      {"method", [](http::RequestRecord& r) { r.Method = "PUT"; }},
      {"url", [](http::RequestRecord& r) { r.Target = "http://u:pw@127.0.0.1:8080/b?q"; }},
      {"dest", [](http::RequestRecord& r) { r.Dest = "[::1]:80"; }},
      {"url past the limit",
       [](http::RequestRecord& r) {
         static const std::string long_url = "http://h/" + std::string(3000, 'a');
         r.Target = long_url;
       }},
  };
  const auto alone = [](const http::RequestRecord& r) {
    std::string line;
    AppendRecord(line, r);
    return line;
  };
  const std::string first = alone(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::RequestRecord b = a;
    c.change(b);
    std::string both;
    AppendRecord(both, a);
    AppendRecord(both, b);
    const std::string second = both.substr(first.size());
    ASSERT_EQ(both.substr(0, first.size()), first);
    EXPECT_NE(second, first);
    std::string again = "x";
    AppendRecord(again, a);
    EXPECT_EQ(again, "x" + first);
    // b's line made after another record and after itself is the same.
    EXPECT_EQ(alone(b), second);
    EXPECT_EQ(alone(b), second);
  }
}

}  // namespace kelp::cmd
