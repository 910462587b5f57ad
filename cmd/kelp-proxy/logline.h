#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/record.h"

namespace kelp::cmd {

// Longest method, url or user name written whole; longer ones are cut there and end "...".
inline constexpr std::size_t kMaxLoggedText = 2048;

// Appends s as a JSON string: quotes and backslashes escaped, every control character (C0,
// DEL, C1, U+2028, U+2029) as \u00XX or \uXXXX, and one U+FFFD for each byte that is not part
// of a valid UTF-8 sequence. Past max bytes of s the rest is left out and "..." follows.
void AppendJSONString(std::string& out, std::string_view s, std::size_t max = kMaxLoggedText);

// The request target as the access log shows it: without user information, query and
// fragment; everything else as received.
std::string LoggedURL(std::string_view target);

// Most bytes of one line: each of its six texts takes at most six bytes for every byte of its
// first kMaxLoggedText, its quotes and "...", and the rest of the line less than 512.
inline constexpr std::size_t kMaxLineBytes = 6 * (6 * kMaxLoggedText + 5) + 512;

// r as one line of JSON with its line feed, in a buffer of the calling thread that the next
// call overwrites. Every text of r may come from a stranger; no value can end the line early
// or make it invalid.
std::string_view FormatRecord(const http::RequestRecord& r);

// Appends FormatRecord(r) to out.
void AppendRecord(std::string& out, const http::RequestRecord& r);

}  // namespace kelp::cmd
