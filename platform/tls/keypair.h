#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/error.h"

namespace kelp::tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A certificate chain and the private key of its first certificate; immutable once built.
struct KeyPair {
  std::vector<std::string> ChainDER;  // every CERTIFICATE block, in the file's order
  X509Ptr Leaf;                       // ChainDER[0], parsed
  PKeyPtr Key;                        // RSA, ECDSA or Ed25519, matching Leaf
};

// Builds a KeyPair from PEM texts; the error is the first failing check's "tls: ..." text.
Result<std::shared_ptr<const KeyPair>> X509KeyPair(std::string_view cert_pem,
                                                   std::string_view key_pem);

// Reads cert_file, then key_file, and builds their KeyPair. File errors read
// "open <path>: no such file or directory" or "read <path>: is a directory".
Result<std::shared_ptr<const KeyPair>> LoadX509KeyPair(const std::string& cert_file,
                                                       const std::string& key_file);

// The whole file at path, or the "open ..."/"read ..." error.
Result<std::string> ReadFile(const std::string& path);

// strerror(err) with its first letter in lower case: "no such file or directory".
std::string SysErrorText(int err);

}  // namespace kelp::tls
