#include "platform/http2/cipher.h"

#include <openssl/obj_mac.h>

namespace kelp::http2 {

std::optional<uint16_t> ProhibitedCipherSuite(const SSL* ssl) {
  if (ssl == nullptr || SSL_version(ssl) != TLS1_2_VERSION) return std::nullopt;
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (c == nullptr) return std::nullopt;
  // HTTP/2 accepts on TLS 1.2 only AEAD suites with an ephemeral key exchange.
  int kx = SSL_CIPHER_get_kx_nid(c);
  bool ephemeral =
      kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_ecdhe_psk || kx == NID_kx_dhe_psk;
  if (SSL_CIPHER_is_aead(c) && ephemeral) return std::nullopt;
  return SSL_CIPHER_get_protocol_id(c);
}

}  // namespace kelp::http2
