#pragma once

#include <string>
#include <string_view>

namespace kelp::util {

// The %q form: double quotes; a backslash before '"' and '\'; printable characters, non-ASCII
// ones included, unchanged; others as \n, \t, ..., \xNN (bytes of invalid UTF-8), \uNNNN.
std::string Quote(std::string_view s);

// The duration parser's quoting: bytes 0x20..0x7F unchanged (backslash before '"' and '\'),
// every other byte as \xNN.
std::string QuoteBytes(std::string_view s);

}  // namespace kelp::util
