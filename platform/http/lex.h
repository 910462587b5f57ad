#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header.h"

// The lexical rules of HTTP fields, shared by both directions (client requests, destination
// answers) and both protocols, so a fix to what is accepted lands in one place.
namespace kelp::http {

// A token character (RFC 9110 tchar).
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters: methods and field names.
bool IsToken(std::string_view s);
// No control character other than horizontal tab (DEL counts as one).
bool ValidFieldValue(std::string_view v);
// A "Host" value (or HTTP/2 authority): letters, digits and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~
// only; empty passes.
bool ValidHostValue(std::string_view v);

// ASCII comparison ignoring letter case.
bool EqualFold(std::string_view a, std::string_view b);
// Without leading and trailing spaces and tabs.
std::string_view TrimOWS(std::string_view s);
// Whether any value of a comma-separated field holds token, ignoring letter case; values may
// be missing (no such field).
bool HasToken(const std::optional<ValuesView>& values, std::string_view token);

// Fields that belong to one HTTP/1 connection and have no place in HTTP/2, in canonical form.
inline constexpr std::array<std::string_view, 5> kConnectionSpecificFields = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"};
// Whether name (any letter case) is one of them.
bool IsConnectionSpecific(std::string_view name);

// A "Content-Length" value: decimal digits only, no sign, at most 18 of them (always within
// int64); nullopt otherwise.
std::optional<int64_t> ParseContentLength(std::string_view v);

}  // namespace kelp::http
