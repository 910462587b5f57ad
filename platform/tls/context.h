#pragma once

#include <memory>
#include <string>

#include "asio/ssl.hpp"
#include "platform/tls/keypair.h"
#include "platform/util/error.h"

namespace kelp::tls {

// The server side TLS context: TLS 1.2 to 1.3, the chain of pair sent as given to every client,
// no client certificates, session tickets on, ALPN choosing the first of "h2", "http/1.1" that
// the client offers. Immutable once built; shared by all connections.
Result<std::shared_ptr<asio::ssl::context>> NewServerContext(std::shared_ptr<const KeyPair> pair);

// Loads the certificate chain and key files and builds the context (the fatal start-up errors).
Result<std::shared_ptr<asio::ssl::context>> NewServerContext(const std::string& cert_file,
                                                             const std::string& key_file);

// Points the context's callbacks at *reason for this connection: a failed version or protocol
// check writes its own text there. reason must outlive the handshake.
void SetFailureReason(SSL* ssl, std::string* reason);

}  // namespace kelp::tls
