// Pieces the load tools share: the client TLS set-up, a blocking loopback connect, the HTTP/1.1
// request head and the latency percentile.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A client context for load: TLS 1.2 or later, no certificate check (the servers under test use
// throw-away certificates), offering the given ALPN list (wire format).
SSL_CTX* newClientCtx(const unsigned char* alpn, unsigned alpn_len);

// Blocking IPv4 connect with 10 s send/receive timeouts and TCP_NODELAY. The socket is stored in
// fd as soon as it exists, so the caller closes it even when the connect fails.
bool connectTcp(const std::string& host, int port, int& fd, std::string& err);

// "GET target HTTP/1.1", Host and the given "Name: value" lines, each ended by CRLF; the caller
// adds any further fields and the blank line.
std::string getRequestHead(const std::string& target, const std::string& host,
                           const std::vector<std::string>& headers);

// The p-th percentile (0..100) of v, reordering v.
uint32_t percentile(std::vector<uint32_t>& v, double p);

}  // namespace bench
