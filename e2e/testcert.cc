/*
 * Makes keys and X.509 certificates for tests in memory with OpenSSL 3 and hands them out as PEM
 * text. A TestKey owns one generated key; both IssueCert overloads end in issue, which fills in a
 * certificate, signs it and returns its PEM. A self-signed certificate is the case where the
 * issuer is null and the key signs for itself. OpenSSL failures go through fail, which throws
 * std::runtime_error, so callers get either a complete result or an exception.
 */
#include "e2e/testcert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace kelp::e2e {
namespace {

// Adds the oldest entry of OpenSSL's error queue, usually the root cause, if there is one. The
// queue is then emptied so that leftovers do not turn up in the message of a later failure.
[[noreturn]] void fail(const std::string& what) {
  std::string msg = "testcert: " + what;
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(msg);
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Runs write on a memory BIO; what it wrote.
template <typename Fn>
std::string pem(const char* what, Fn write) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (bio == nullptr || write(bio.get()) != 1) fail(what);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the bytes are copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(n));
}

X509Ptr readCert(const std::string& text) {
  // This BIO reads text in place without copying it, so text must outlive it. Only the first
  // certificate in the text is read.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  X509Ptr x(bio == nullptr ? nullptr : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
            X509_free);
  if (x == nullptr) fail("issuer certificate");
  return x;
}

void addExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  int ok = X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so ext is freed whether or not that worked, and before fail can
  // throw past it.
  X509_EXTENSION_free(ext);
  if (ok != 1) fail("extension " + value);
}

// issuer is null for a self-signed certificate.
std::string issue(const CertOptions& opts, const TestKey& key, X509* issuer,
                  const TestKey& signer) {
  X509Ptr x(X509_new(), X509_free);
  if (x == nullptr || X509_set_version(x.get(), X509_VERSION_3) != 1) fail("certificate");
  // A positive random serial, as the openssl tool picks.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 159 random bits stay below 2^159, so the serial fits in 20 octets with the sign bit clear, the
  // longest that RFC 5280 allows.
  if (serial == nullptr || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    fail("serial");
  }
  // Validity runs from the current second to Days times 24 hours later; a negative Days gives a
  // certificate that has already expired.
  if (X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(x.get()), opts.Days, 0, nullptr) == nullptr) {
    fail("validity");
  }
  // This name belongs to the certificate: adding to it changes the subject directly, and it must
  // not be freed. OpenSSL takes a common name of 1 to 64 characters, so an empty one ends in fail.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(opts.CommonName.c_str()),
                                 -1, -1, 0) != 1) {
    fail("subject");
  }
  // When self-signed, the certificate is its own issuer, so its subject has to be complete before
  // it is copied as the issuer name. The public key must also be set before the extensions, as
  // "hash" is computed from it.
  X509* by = issuer != nullptr ? issuer : x.get();
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(by)) != 1 ||
      X509_set_pubkey(x.get(), key.get()) != 1) {
    fail("issuer or public key");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, by, x.get(), nullptr, nullptr, 0);
  // The subject key identifier first: a self-signed certificate's authority key identifier
  // is read from it.
  addExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  // With "always", an issuer certificate that has no subject key identifier is an error instead of
  // an omitted extension.
  addExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (opts.CA) addExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  if (!opts.AltNames.empty()) addExt(x.get(), &ctx, NID_subject_alt_name, opts.AltNames);
  // Ed25519 and Ed448 sign without a separate digest.
  const int type = EVP_PKEY_get_base_id(signer.get());
  // The signer's type decides, not that of the certified key: an RSA key certified by an Ed25519
  // issuer is signed without a digest.
  const EVP_MD* md = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature's size on success, hence the test for <= 0. An X25519 key cannot sign, so it can be
  // certified only by another key.
  if (X509_sign(x.get(), signer.get(), md) <= 0) fail("signature");
  return pem("certificate PEM", [&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
}

}  // namespace

TestKey::TestKey(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::ECP256:
      k = EVP_EC_gen("P-256");
      break;
    case KeyKind::RSA2048:
      k = EVP_RSA_gen(2048);
      break;
    case KeyKind::Ed25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyKind::Ed448:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
      break;
    case KeyKind::X25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      break;
  }
  // k stays null if generation fails or kind matches no case, so both end here.
  if (k == nullptr) fail("key generation");
  key_.reset(k, EVP_PKEY_free);
}

std::string TestKey::PKCS8PEM() const {
  return pem("PKCS#8 PEM", [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Writes the type-specific form, such as "BEGIN EC PRIVATE KEY". Ed25519, Ed448 and X25519 have no
// such form, so for them this throws.
std::string TestKey::TraditionalPEM() const {
  return pem("traditional PEM", [&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string TestKey::ParametersPEM() const {
  return pem("parameters PEM", [&](BIO* b) { return PEM_write_bio_Parameters(b, get()); });
}

std::string TestKey::EncryptedPKCS8PEM(const std::string& pass) const {
  return pem("encrypted PKCS#8 PEM", [&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, get(), EVP_aes_256_cbc(), pass.data(),
                                         static_cast<int>(pass.size()), nullptr, nullptr);
  });
}

// Here the encryption is recorded in PEM header lines inside the type-specific block, whereas
// EncryptedPKCS8PEM puts it in the encoded structure itself.
std::string TestKey::EncryptedTraditionalPEM(const std::string& pass) const {
  std::string p = pass;  // the API takes the passphrase unconst
  return pem("encrypted traditional PEM", [&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, get(), EVP_aes_128_cbc(),
                                                reinterpret_cast<unsigned char*>(p.data()),
                                                static_cast<int>(p.size()), nullptr, nullptr);
  });
}

std::string IssueCert(const CertOptions& opts, const TestKey& key) {
  return issue(opts, key, nullptr, key);
}

std::string IssueCert(const CertOptions& opts, const TestKey& key, const std::string& issuerCertPEM,
                      const TestKey& issuerKey) {
  X509Ptr issuer = readCert(issuerCertPEM);
  return issue(opts, key, issuer.get(), issuerKey);
}

TestCert SelfSignedCert(const CertOptions& opts) {
  TestKey key(KeyKind::ECP256);
  return {IssueCert(opts, key), key.PKCS8PEM()};
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Buffered bytes may reach the file only at close, so the stream is checked after it. Stream
  // errors stick, so this one check also covers a failed open or write.
  out.close();
  if (!out) throw std::runtime_error("testcert: cannot write " + path);
}

}  // namespace kelp::e2e
