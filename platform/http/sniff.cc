/*
 * Guesses a media type from the first bytes of a body. DetectContentType cuts the data to
 * kSniffLen and runs its tests in a fixed order, the first match winning: HTML and XML markup, the
 * signature table, the MP4 box, then a scan for binary bytes that chooses between the two fallback
 * types. Markup may follow white space, while signatures must start at the first byte. Results are
 * views of string literals, so they outlive the data.
 */
#include "platform/http/sniff.h"

#include <cstdint>

namespace kelp::http {

namespace {

bool isWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text.
bool isBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are let through, as is every byte
  // from 0x20 up, so UTF-8 text does not count as binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view skipWS(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML tag opener: the name compared without letter case, then a space or ">".
bool htmlTag(std::string_view d, std::string_view pat) {
  d = skipWS(d);
  // The extra byte is the terminator read after the loop: "<p>" can match "<P", a bare "<p"
  // cannot.
  if (d.size() < pat.size() + 1) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char p = static_cast<unsigned char>(pat[i]);
    // Clearing bit 0x20 turns h (0x68) into H (0x48). It is done only opposite a pattern letter,
    // since it would also turn "<" (0x3c) into 0x1c. Patterns must therefore be upper case.
    if (p >= 'A' && p <= 'Z') c &= 0xDF;
    if (c != p) return false;
  }
  char end = d[pat.size()];
  return end == ' ' || end == '>';
}

// pat against the start of d; mask bytes select the bits that count (0xFF where omitted).
bool masked(std::string_view d, std::string_view pat, std::string_view mask = {}) {
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    // The mask is applied to the data alone, so pat must hold zero wherever the mask does, as in
    // the RIFF length bytes.
    if ((static_cast<unsigned char>(d[i]) & m) != static_cast<unsigned char>(pat[i])) return false;
  }
  return true;
}

// An ISO base media file whose brands name mp4.
bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The whole box must lie within the data given, which bounds the reads below. A box of 24 bytes
  // has its brands checked at offsets 8, 16 and 20.
  if (box % 4 != 0 || box < 12 || d.size() < box) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// A mask is either empty or as long as pat. Patterns need the sv suffix to keep their zero bytes:
// read as a C string, one that starts with zero would be empty and match everything.
struct Sig {
  std::string_view pat, mask, type;
};

// Exact or masked signatures, tried in order after the markup ones.
constexpr Sig kSigs[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P"};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view tag : kHTMLTags) {
    if (htmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  // Only the markup tests use the trimmed view; a space before "%PDF-" keeps that signature from
  // matching.
  std::string_view trimmed = skipWS(data);
  // A comment opener needs no terminating byte.
  if (trimmed.substr(0, 4) == "<!--") return "text/html; charset=utf-8";
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const Sig& s : kSigs) {
    if (masked(data, s.pat, s.mask)) return s.type;
  }
  if (isMP4(data)) return "video/mp4";
  // This comes last because many signatures contain binary bytes themselves. Empty data passes the
  // loop and is reported as text.
  for (char c : data) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kelp::http
