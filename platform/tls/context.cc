/*
 * Builds the server-side TLS context from a certificate chain and key, and records why a handshake
 * was refused in words OpenSSL would not supply. NewServerContext installs two callbacks that run
 * during each handshake: checkVersions on the client hello, then selectALPN on the protocol list.
 * Both write their reason through a string pointer that SetFailureReason has attached to the
 * connection's SSL object, so it must be attached before the handshake starts.
 */
#include "platform/tls/context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string_view>

namespace kelp::tls {

namespace {

// The static local allocates the index once, even when threads race here, so the setter and the
// callbacks agree on the slot.
int reasonIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Without an attached string the text is dropped; the handshake is refused all the same.
void setReason(SSL* ssl, std::string text) {
  if (auto* reason = static_cast<std::string*>(SSL_get_ex_data(ssl, reasonIndex()))) {
    *reason = std::move(text);
  }
}

// Server's preference order wins: "h2" whenever offered.
int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr std::string_view kOurs[] = {"h2", "http/1.1"};
  for (std::string_view want : kOurs) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // A length byte that points past the end of the list stops the scan before anything beyond
      // the buffer is read.
      if (i + 1 + len > inlen) break;
      std::string_view offered(reinterpret_cast<const char*>(in + i + 1), len);
      if (offered == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // No match: the offers are listed for the log, so spdy/3 and foo become "[spdy/3 foo]".
  std::string list = "[";
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (list.size() > 1) list += ' ';
    list.append(reinterpret_cast<const char*>(in + i + 1), len);
    i += 1 + len;
  }
  list += ']';
  setReason(ssl, "tls: client requested unsupported application protocols (" + list + ")");
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

std::string hexList(const std::vector<unsigned>& versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // Versions come from two bytes, so four hex digits and the terminator fit.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", versions[i]);
    if (i > 0) out += ' ';
    out += buf;
  }
  return out + "]";
}

// Refuses clients that offer neither TLS 1.2 nor 1.3, naming what they offered: the
// supported_versions list, or without it every version up to the legacy one.
int checkVersions(SSL* ssl, int* alert, void*) {
  std::vector<unsigned> offered;
  const unsigned char* ext = nullptr;
  std::size_t ext_len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &ext_len) == 1) {
    // The body is one length byte, then two-byte versions. A malformed one is passed on for
    // OpenSSL's own parsing to judge; a well-formed empty list is refused below as "[]".
    if (ext_len < 1 || ext[0] + 1u != ext_len || ext[0] % 2 != 0) return SSL_CLIENT_HELLO_SUCCESS;
    // The bytes 04 03 04 03 03 give 0x0304 and 0x0303.
    for (std::size_t i = 1; i + 1 < ext_len; i += 2) offered.push_back((ext[i] << 8) | ext[i + 1]);
  } else {
    unsigned legacy = SSL_client_hello_get0_legacy_version(ssl);
    for (unsigned v : {0x0304u, 0x0303u, 0x0302u, 0x0301u}) {
      if (v <= legacy) offered.push_back(v);
    }
  }
  for (unsigned v : offered) {
    if (v == TLS1_2_VERSION || v == TLS1_3_VERSION) return SSL_CLIENT_HELLO_SUCCESS;
  }
  setReason(ssl, "tls: client offered only unsupported versions: " + hexList(offered));
  *alert = SSL_AD_PROTOCOL_VERSION;
  return SSL_CLIENT_HELLO_ERROR;
}

// Clears the thread's error queue after reading it, so a stale entry can't be blamed for a later
// failure.
Error sslError(std::string_view what) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return Error("tls: " + std::string(what) + ": " + (reason != nullptr ? reason : "failed"));
}

}  // namespace

// Only the pointer is stored: the string must outlive every callback that may write to it.
void SetFailureReason(SSL* ssl, std::string* reason) {
  SSL_set_ex_data(ssl, reasonIndex(), reason);
}

Result<std::shared_ptr<asio::ssl::context>> NewServerContext(std::shared_ptr<const KeyPair> pair) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // The chain goes out exactly as the file lists it; nothing is looked up or added.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_clear_options(c, SSL_OP_NO_TICKET);
  static constexpr unsigned char kSessionContext[] = "kelp-proxy";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);

  // The leaf goes first, because chain certificates attach to the context's current certificate,
  // which this call sets.
  if (SSL_CTX_use_certificate(c, pair->Leaf.get()) != 1) return sslError("certificate");
  for (std::size_t i = 1; i < pair->ChainDER.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(pair->ChainDER[i].data());
    // d2i_X509 advances the pointer it is given, hence the local p.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(pair->ChainDER[i].size()));
    if (x == nullptr) return sslError("chain certificate");
    // add0 takes ownership of x.
    if (SSL_CTX_add0_chain_cert(c, x) != 1) {
      X509_free(x);
      return sslError("chain certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(c, pair->Key.get()) != 1) return sslError("private key");

  SSL_CTX_set_alpn_select_cb(c, selectALPN, nullptr);
  // Runs before OpenSSL picks a version, so the reason is recorded before the minimum set above
  // could refuse the client.
  SSL_CTX_set_client_hello_cb(c, checkVersions, nullptr);
  return ctx;
}

Result<std::shared_ptr<asio::ssl::context>> NewServerContext(const std::string& cert_file,
                                                             const std::string& key_file) {
  Result<std::shared_ptr<const KeyPair>> pair = LoadX509KeyPair(cert_file, key_file);
  if (!pair.Ok()) return pair.Err();
  return NewServerContext(*pair);
}

}  // namespace kelp::tls
