#include "platform/tls/pem.h"

#include <optional>

#include "platform/util/base64.h"

namespace kelp::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Standard alphabet with padding; whitespace between characters is ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0, chars = 0, pad = 0;
  for (char c : text) {
    if (isSpace(c)) continue;
    if (c == '=') {
      ++pad;
      ++chars;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int v = util::Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (chars % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

// Next line of data at pos (without its line ending); pos moves past it.
std::string_view nextLine(std::string_view data, std::size_t& pos) {
  std::size_t nl = data.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? data.size() : nl;
  std::string_view line = data.substr(pos, end - pos);
  pos = nl == std::string_view::npos ? data.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Parses the block whose BEGIN line starts at begin; on success sets next past its END line.
std::optional<PEMBlock> parseBlock(std::string_view data, std::size_t begin, std::size_t& next) {
  std::size_t pos = begin;
  std::string_view first = nextLine(data, pos);
  std::string_view rest = first.substr(kBegin.size());
  std::size_t dashes = rest.find(kDashes);
  if (dashes == std::string_view::npos) return std::nullopt;
  if (!trim(rest.substr(dashes + kDashes.size())).empty()) return std::nullopt;
  PEMBlock block;
  block.Type = std::string(rest.substr(0, dashes));

  // Optional "Key: value" header lines (encrypted legacy keys), ended by an empty line.
  std::size_t body_start = pos;
  while (body_start < data.size()) {
    std::size_t q = body_start;
    std::string_view line = nextLine(data, q);
    // A marker line ends the headers even with a colon in its type: read as a header, each
    // of many such BEGIN lines would scan all the lines after it.
    if (line.find(':') == std::string_view::npos || line.starts_with(kDashes)) {
      if (body_start != pos && trim(line).empty()) body_start = q;
      break;
    }
    body_start = q;
  }

  std::string end_line = std::string(kEnd) + block.Type + std::string(kDashes);
  std::size_t p = body_start;
  std::string body;
  while (p < data.size()) {
    std::string_view line = nextLine(data, p);
    if (trim(line) == end_line) {
      std::optional<std::string> bytes = decodeBase64(body);
      if (!bytes) return std::nullopt;
      block.Bytes = std::move(*bytes);
      next = p;
      return block;
    }
    if (line.starts_with(kDashes)) return std::nullopt;
    body.append(line);
  }
  return std::nullopt;
}

}  // namespace

std::vector<PEMBlock> DecodePEM(std::string_view data) {
  std::vector<PEMBlock> blocks;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t begin = data.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    // A BEGIN marker counts only at the start of a line.
    if (begin > 0 && data[begin - 1] != '\n') {
      pos = begin + kBegin.size();
      continue;
    }
    std::size_t next = 0;
    if (std::optional<PEMBlock> block = parseBlock(data, begin, next)) {
      blocks.push_back(std::move(*block));
      pos = next;
    } else {
      pos = begin + kBegin.size();
    }
  }
  return blocks;
}

}  // namespace kelp::tls
