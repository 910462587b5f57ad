#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>

namespace kelp::http2 {

// The negotiated cipher suite's number when the connection runs TLS 1.2 with a suite that
// HTTP/2 prohibits (no forward secrecy or no AEAD); nullopt otherwise.
std::optional<uint16_t> ProhibitedCipherSuite(const SSL* ssl);

}  // namespace kelp::http2
