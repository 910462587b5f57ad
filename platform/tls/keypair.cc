/*
 * Turns PEM text into a certificate chain and a private key that are known to belong together.
 * LoadX509KeyPair reads both files and passes their texts to X509KeyPair, which splits them with
 * DecodePEM, collects the chain, picks one key block, then parses the leaf, parses the key and
 * compares the two. The first failing check returns, so the order of the checks decides which
 * error is reported. OpenSSL keeps its errors in a per-thread queue, which is cleared after failed
 * attempts so that old entries don't colour later messages.
 */
#include "platform/tls/keypair.h"

#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/tls/pem.h"

namespace kelp::tls {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with 4 characters and a suffix of 11 the unsigned subtraction
  // would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string joinTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

// The reason of OpenSSL's most recent error, clearing the queue.
std::string lastSSLError(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  // Zero means an empty queue, as when d2i_X509 succeeded but left bytes over; the fallback then
  // supplies the text.
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) text = reason;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// DER key of the given structure ("type-specific" = PKCS#1 for RSA, SEC 1 for EC).
PKeyPtr decodeKey(const std::string& der, const char* structure, const char* type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  // The decoder advances data and lowers len, so len == 0 demands that the key fills the whole
  // block. With bytes left over pkey is already set, which is why the failure path frees it.
  bool ok = OSSL_DECODER_from_data(dctx, &data, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  if (!ok) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return PKeyPtr(pkey);
}

bool supportedKind(int id) {
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

// PKCS#1, then PKCS#8 (RSA, ECDSA or Ed25519 only), then SEC 1.
Result<PKeyPtr> parsePrivateKey(const std::string& der) {
  // The PEM type plays no part here; the bytes are tried as one format after another. An encrypted
  // key fits none of the three and ends at the last error.
  if (PKeyPtr k = decodeKey(der, "type-specific", "RSA")) return k;

  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (p8 != nullptr) {
    EVP_PKEY* k = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    ERR_clear_error();
    if (k != nullptr) {
      // Owned before the kind check, so that the early return frees the key too.
      PKeyPtr key(k);
      if (!supportedKind(EVP_PKEY_get_base_id(k))) {
        return Error("tls: found unknown private key type in PKCS#8 wrapping");
      }
      return key;
    }
  }
  ERR_clear_error();

  if (PKeyPtr k = decodeKey(der, "type-specific", "EC")) return k;
  return Error("tls: failed to parse private key");
}

}  // namespace

std::string SysErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  // Opening a directory read-only succeeds on Linux; the read then fails, hence "read <path>: is a
  // directory".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + SysErrorText(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + SysErrorText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::shared_ptr<const KeyPair>> X509KeyPair(std::string_view cert_pem,
                                                   std::string_view key_pem) {
  auto pair = std::make_shared<KeyPair>();

  std::vector<PEMBlock> cert_blocks = DecodePEM(cert_pem);
  std::vector<std::string> skipped;
  for (PEMBlock& b : cert_blocks) {
    if (b.Type == "CERTIFICATE") {
      pair->ChainDER.push_back(std::move(b.Bytes));
    } else {
      // Copied, not moved: the switched-files check below still reads the type from cert_blocks.
      skipped.push_back(b.Type);
    }
  }
  if (pair->ChainDER.empty()) {
    if (cert_blocks.empty()) return Error("tls: failed to find any PEM data in certificate input");
    if (cert_blocks.size() == 1 && endsWith(cert_blocks[0].Type, "PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        joinTypes(skipped));
  }

  std::vector<PEMBlock> key_blocks = DecodePEM(key_pem);
  const PEMBlock* key_block = nullptr;
  skipped.clear();
  for (const PEMBlock& b : key_blocks) {
    // The first key block wins and later ones are ignored. An "EC PARAMETERS" block before it is
    // passed over, while "ENCRYPTED PRIVATE KEY" matches and fails later, in parsePrivateKey.
    if (b.Type == "PRIVATE KEY" || endsWith(b.Type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.Type);
  }
  if (key_block == nullptr) {
    if (key_blocks.empty()) return Error("tls: failed to find any PEM data in key input");
    if (key_blocks.size() == 1 && key_blocks[0].Type == "CERTIFICATE") {
      return Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        joinTypes(skipped));
  }

  const std::string& leaf_der = pair->ChainDER[0];
  const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes. Later chain
  // entries are not parsed here.
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size()));
  if (leaf == nullptr ||
      p != reinterpret_cast<const unsigned char*>(leaf_der.data()) + leaf_der.size()) {
    X509_free(leaf);
    return Error("tls: failed to parse certificate: " + lastSSLError("trailing data"));
  }
  pair->Leaf.reset(leaf);

  // The key is parsed before the certificate's key kind is checked, so an Ed448 pair reports the
  // PKCS#8 error.
  Result<PKeyPtr> key = parsePrivateKey(key_block->Bytes);
  if (!key.Ok()) return key.Err();

  // Borrowed from leaf, so it is not freed here. Null, for a key OpenSSL can't decode, becomes
  // EVP_PKEY_NONE and is refused as unknown.
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  ERR_clear_error();
  int pub_kind = pub == nullptr ? EVP_PKEY_NONE : EVP_PKEY_get_base_id(pub);
  if (!supportedKind(pub_kind)) return Error("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(key->get()) != pub_kind) {
    return Error("tls: private key type does not match public key type");
  }
  // Only 1 means equal; 0 and the negative results all count as a mismatch.
  if (EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  pair->Key = std::move(*key);
  return std::shared_ptr<const KeyPair>(std::move(pair));
}

Result<std::shared_ptr<const KeyPair>> LoadX509KeyPair(const std::string& cert_file,
                                                       const std::string& key_file) {
  Result<std::string> cert = ReadFile(cert_file);
  if (!cert.Ok()) return cert.Err();
  // Reached only once the certificate file was read, so with both files missing the error names
  // the certificate.
  Result<std::string> key = ReadFile(key_file);
  if (!key.Ok()) return key.Err();
  return X509KeyPair(*cert, *key);
}

}  // namespace kelp::tls
