#pragma once

// Keys and certificates for tests, made in memory with the OpenSSL API and written in the PEM
// forms the openssl command line writes. Every function throws std::runtime_error when
// OpenSSL fails.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>

namespace kelp::e2e {

enum class KeyKind { ECP256, RSA2048, Ed25519, Ed448, X25519 };

// A private key of its own; copies share it.
class TestKey {
 public:
  explicit TestKey(KeyKind kind);
  EVP_PKEY* get() const { return key_.get(); }

  // "PRIVATE KEY" (PKCS#8).
  std::string PKCS8PEM() const;
  // "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC 1).
  std::string TraditionalPEM() const;
  // "EC PARAMETERS", the block openssl ecparam -genkey writes before the key.
  std::string ParametersPEM() const;
  // "ENCRYPTED PRIVATE KEY": PKCS#8 under AES-256-CBC (PBES2).
  std::string EncryptedPKCS8PEM(const std::string& pass) const;
  // The traditional form under AES-128-CBC, with the Proc-Type and DEK-Info headers.
  std::string EncryptedTraditionalPEM(const std::string& pass) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

struct CertOptions {
  explicit CertOptions(std::string common_name) : CommonName(std::move(common_name)) {}

  std::string CommonName;  // the whole subject (and issuer when self-signed)
  // subjectAltName in openssl's notation, e.g. "IP:127.0.0.1,DNS:localhost"; none when empty.
  std::string AltNames;
  int Days = 30;
  // basicConstraints critical CA:TRUE, which openssl req -x509 adds by default.
  bool CA = true;
};

// A version 3 certificate for key with a random serial, valid from now for opts.Days, with
// subject and authority key identifiers. Self-signed by key, or issued by the holder of
// issuerCertPEM with issuerKey.
std::string IssueCert(const CertOptions& opts, const TestKey& key);
std::string IssueCert(const CertOptions& opts, const TestKey& key, const std::string& issuerCertPEM,
                      const TestKey& issuerKey);

struct TestCert {
  std::string CertPEM;
  std::string KeyPEM;  // PKCS#8
};

// What the TLS tests serve with: a self-signed certificate for a new EC P-256 key.
TestCert SelfSignedCert(const CertOptions& opts);

// Writes text into the file at path, replacing it.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace kelp::e2e
