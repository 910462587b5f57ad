// The access log's line for a request whose method, target and user name are the input's
// first three NUL-separated parts: whatever the bytes, one line of valid JSON whose strings
// read back as the input (invalid bytes as U+FFFD), and a url without query or password.
// The line's texts and url, made in word-sized steps, must equal those of a byte-by-byte
// reference here.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/kelp-proxy/json_testing.h"
#include "cmd/kelp-proxy/logline.h"
#include "fuzz/fuzz.h"

namespace kelp::fuzz {
namespace {

// s with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, as the
// JSON reader decodes the line; empty optional when it holds an escaped control character
// (then only validity is checked).
std::string replaced(std::string_view s) {
  std::string out;
  std::string quoted;
  cmd::AppendJSONString(quoted, s, s.size());
  auto back = cmd::testing::JSONReader(quoted).String();
  FUZZ_CHECK(back.has_value(), "every string reads back");
  return *back;
}

// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t plainSequence(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2) || (c == 0xE0 && at(1) < 0xA0) || (c == 0xED && at(1) > 0x9F)) {
      return 0;
    }
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3) || (c == 0xF0 && at(1) < 0x90) ||
        (c == 0xF4 && at(1) > 0x8F)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

// The JSON string of s, one byte at a time: the reference for the line's texts.
std::string plainJSON(std::string_view s) {
  const bool cut = s.size() > kelp::cmd::kMaxLoggedText;
  if (cut) s = s.substr(0, kelp::cmd::kMaxLoggedText);
  std::string out = "\"";
  const auto escape = [&](unsigned code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = plainSequence(s.substr(i)); n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xC2 && c1 < 0xA0) {
        escape(c1);
      } else if (c == 0xE2 && c1 == 0x80 && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        escape(s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  return out + (cut ? "...\"" : "\"");
}

// The logged form of a target found with plain searches: the reference for the url.
std::string plainURL(std::string_view t) {
  std::size_t auth = std::string_view::npos;
  if (const std::size_t sep = t.find("://");
      sep != std::string_view::npos &&
      t.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    auth = sep + 3;
  } else if (!t.empty() && t[0] != '/' && t != "*") {
    auth = 0;
  }
  std::string out;
  std::size_t rest = 0;
  if (auth != std::string_view::npos) {
    const std::size_t end = std::min(t.find_first_of("/?#", auth), t.size());
    const std::size_t at = t.substr(auth, end - auth).rfind('@');
    out = t.substr(0, auth);
    rest = at == std::string_view::npos ? auth : auth + at + 1;
  }
  const std::string_view tail = t.substr(rest);
  out.append(tail.substr(0, tail.find_first_of("?#")));
  return out;
}

}  // namespace
}  // namespace kelp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelp::fuzz;
  std::string_view in = AsText(data, size);
  std::string_view parts[3];
  for (std::string_view& p : parts) {
    const std::size_t nul = in.find('\0');
    p = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  kelp::http::RequestRecord r;
  r.Method = parts[0];
  r.Target = parts[1];
  r.User = std::string(parts[2]);
  r.Client = in;

  for (std::string_view text : {parts[0], parts[2], in}) {
    std::string json;
    kelp::cmd::AppendJSONString(json, text);
    FUZZ_CHECK(json == plainJSON(text), "a text as the reference escapes it");
  }
  FUZZ_CHECK(kelp::cmd::LoggedURL(parts[1]) == plainURL(parts[1]), "the url as the reference");

  std::string line;
  kelp::cmd::AppendRecord(line, r);
  FUZZ_CHECK(!line.empty() && line.find('\n') == line.size() - 1, "exactly one line");
  line.pop_back();
  for (char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "no raw control byte");
  auto obj = kelp::cmd::testing::JSONReader(line).Object();
  FUZZ_CHECK(obj.has_value(), "valid JSON");
  FUZZ_CHECK(obj->size() == 16, "every field, once");

  const auto text = [&](const char* name) { return std::get<std::string>(obj->at(name)); };
  const auto expect = [](std::string_view s) {
    if (s.size() <= kelp::cmd::kMaxLoggedText) return replaced(s);
    return replaced(s.substr(0, kelp::cmd::kMaxLoggedText)) + "...";
  };
  FUZZ_CHECK(text("method") == expect(parts[0]), "the method reads back");
  FUZZ_CHECK(text("user") == expect(parts[2]), "the user reads back");
  FUZZ_CHECK(text("client") == expect(in), "the client reads back");
  const std::string url = text("url");
  const std::string logged = kelp::cmd::LoggedURL(parts[1]);
  FUZZ_CHECK(url == expect(logged), "the url reads back");
  FUZZ_CHECK(logged.find_first_of("?#") == std::string::npos, "no query or fragment");
  FUZZ_CHECK(logged.size() <= parts[1].size(), "nothing added to the url");
  if (const std::size_t sep = logged.find("://"); sep != std::string::npos) {
    const std::string_view auth =
        std::string_view(logged).substr(sep + 3, logged.find('/', sep + 3) - (sep + 3));
    if (logged.substr(0, sep).find('/') == std::string::npos) {
      FUZZ_CHECK(auth.find('@') == std::string_view::npos, "no user information");
    }
  }
  return 0;
}
