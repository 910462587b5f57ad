#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelp::util {

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
std::string Base64Encode(std::string_view data);

// Decodes standard padded base64. Carriage returns and line feeds anywhere are skipped; pad
// characters are required; leftover bits of the last group may be non-zero; "" gives "".
// Any other deviation gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

// The value (0..63) of one character of the standard alphabet; -1 for any other.
int Base64Value(char c);

}  // namespace kelp::util
