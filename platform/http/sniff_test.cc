/*
 * Checks DetectContentType against a table of body starts: signatures, byte order marks, text, and
 * near misses that must fall back to a plainer type. The rows share no state, and a mismatch is
 * reported under the row's name without stopping the rest.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::http {
namespace {

TEST(SniffTest, Signatures) {
  using namespace std::string_literals;
  // data is a std::string so that a row can hold zero bytes. Such rows need the s suffix: without
  // it "wOF2\0\x01" would end at its first zero, four bytes long.
  struct Case {
    const char* name;
    std::string data;
    std::string_view want;
  };
  // The mp4 literals are split after the size because \x would otherwise take the f of ftyp as a
  // further hex digit. That size counts the whole box: 4 + 8 + 4 + 8 = 24, or 0x18. In the long
  // row the binary byte has index 512, one past the last byte looked at.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"html doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after white space, any case", " \t\r\n<HtMl>", "text/html; charset=utf-8"},
      {"tag needs an end byte", "<bold>", "text/plain; charset=utf-8"},
      {"paragraph", "<p class=x>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFx"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEx"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"gif", "GIF89a\x01\0"s, "image/gif"},
      {"bmp", "BM\x3a\0\0\0"s, "image/bmp"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"mp3 tag", "ID3\x03\0"s, "audio/mpeg"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp42"s,
       "video/mp4"},
      {"ftyp without mp4 brand",
       "\0\0\0\x10"
       "ftypqt  \0\0\0\0"s,
       "application/octet-stream"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"woff2", "wOF2\0\x01"s, "font/woff2"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"binary byte", "hello\x01world", "application/octet-stream"},
      {"escape is text", "\x1B[0m colour", "text/plain; charset=utf-8"},
      {"binary beyond 512 bytes is not seen", std::string(512, 'a') + "\x01",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}
}  // namespace
}  // namespace kelp::http
