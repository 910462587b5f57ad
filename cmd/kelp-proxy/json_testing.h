#pragma once

// A strict reader of the access log's JSON lines for tests and the fuzz target: one object of
// strings, numbers, true, false and null. Rejects raw control bytes, invalid UTF-8, bad
// escapes, lone surrogates, duplicate names and anything after the object.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelp::cmd::testing {

struct JSONNull {
  bool operator==(const JSONNull&) const = default;
};
using JSONValue = std::variant<JSONNull, bool, double, std::string>;
using JSONObject = std::map<std::string, JSONValue, std::less<>>;

class JSONReader {
 public:
  explicit JSONReader(std::string_view s) : s_(s) {}

  std::optional<JSONObject> Object() {
    JSONObject obj;
    if (!eat('{')) return std::nullopt;
    if (!eat('}')) {
      do {
        std::optional<std::string> name = String();
        if (!name || !eat(':')) return std::nullopt;
        std::optional<JSONValue> v = Value();
        if (!v || !obj.emplace(std::move(*name), std::move(*v)).second) return std::nullopt;
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    }
    if (i_ != s_.size()) return std::nullopt;
    return obj;
  }

  std::optional<std::string> String() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (++i_ >= s_.size()) return std::nullopt;
        const char e = s_[i_++];
        switch (e) {
          case '"': case '\\': case '/': out.push_back(e); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::optional<uint32_t> cp = hex4();
            if (!cp) return std::nullopt;
            if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
              if (!eat('\\') || !eat('u')) return std::nullopt;
              std::optional<uint32_t> lo = hex4();
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
              *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            utf8(out, *cp);
            break;
          }
          default: return std::nullopt;
        }
        continue;
      }
      const std::size_t n = c < 0x80 ? 1 : validSequence();
      if (n == 0) return std::nullopt;
      out.append(s_.substr(i_, n));
      i_ += n;
    }
    return std::nullopt;
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  std::optional<JSONValue> Value() {
    if (i_ >= s_.size()) return std::nullopt;
    const char c = s_[i_];
    if (c == '"') {
      std::optional<std::string> s = String();
      if (!s) return std::nullopt;
      return JSONValue(std::move(*s));
    }
    for (auto [word, v] : {std::pair<std::string_view, JSONValue>{"null", JSONNull{}},
                           {"true", true}, {"false", false}}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return v;
      }
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?
    const std::size_t start = i_;
    eat('-');
    if (i_ >= s_.size() || !digit(s_[i_])) return std::nullopt;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (eat('.')) {
      if (i_ >= s_.size() || !digit(s_[i_])) return std::nullopt;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    return JSONValue(std::stod(std::string(s_.substr(start, i_ - start))));
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::optional<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      v <<= 4;
      if (digit(h)) v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Length of the valid multi-byte UTF-8 sequence at i_, or 0.
  std::size_t validSequence() const {
    const auto b = [&](std::size_t k) {
      return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0;
    };
    const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(b(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(b(1)) || !cont(b(2))) return 0;
      if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(b(1)) || !cont(b(2)) || !cont(b(3))) return 0;
      if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
      return 4;
    }
    return 0;
  }

  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace kelp::cmd::testing
