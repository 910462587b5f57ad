// The access log's line for a request whose method, target and user name are the input's
// first three NUL-separated parts: whatever the bytes, one line of valid JSON whose strings
// read back as the input (invalid bytes as U+FFFD), and a url without query or password.
#include <cstdint>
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
  r.Method = std::string(parts[0]);
  r.Target = std::string(parts[1]);
  r.User = std::string(parts[2]);
  r.Client = std::string(in);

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
  FUZZ_CHECK(text("client") == replaced(in), "the client reads back");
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
