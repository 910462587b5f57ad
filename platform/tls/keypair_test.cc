#include "platform/tls/keypair.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tls/pem.h"

namespace kelp::tls {
namespace {

namespace fs = std::filesystem;

// Key and certificate files made once with the openssl command line.
class KeyPairTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("kelp-keypair-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string script = R"(set -e
cd ")" + dir_->string() + R"("
q() { "$@" >/dev/null 2>&1; }
cert() { q openssl req -x509 -new -key "$1" -out "$2" -days 30 -subj "/CN=$3" $4; }
q openssl genrsa -traditional -out rsa1.key 2048
cert rsa1.key rsa1.crt rsa1
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.key
cert rsa8.key rsa8.crt rsa8
q openssl ecparam -name prime256v1 -genkey -out ecparams.key
cert ecparams.key ec.crt ec
q openssl ec -in ecparams.key -out sec1.key
q openssl pkcs8 -topk8 -nocrypt -in sec1.key -out ec8.key
q openssl genpkey -algorithm ed25519 -out ed.key
cert ed.key ed.crt ed
q openssl genpkey -algorithm X25519 -out x25519.key
q openssl genpkey -algorithm ed448 -out ed448.key
cert ed448.key ed448.crt ed448
q openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in rsa8.key -out enc8.key
q openssl rsa -aes128 -traditional -passout pass:secret -in rsa8.key -out enc1.key
q openssl genrsa -traditional -out ca.key 2048
cert ca.key ca.crt ca "-addext basicConstraints=critical,CA:TRUE"
q openssl req -new -key rsa8.key -subj /CN=inter -out inter.csr
printf 'basicConstraints=critical,CA:TRUE\n' > ca.ext
q openssl x509 -req -in inter.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile ca.ext -out inter.crt
q openssl req -new -key rsa1.key -subj /CN=leaf -out leaf.csr
q openssl x509 -req -in leaf.csr -CA inter.crt -CAkey rsa8.key -CAcreateserial -days 30 -out leaf.crt
cat leaf.crt inter.crt > chain.crt
cat inter.crt leaf.crt > chain_reversed.crt
cat ecparams.key ec.crt > key_and_cert.pem
cat rsa1.crt rsa8.crt > two_certs.pem
printf 'just some text\n' > text.pem
: > empty.pem
)";
    std::ofstream(*dir_ / "gen.sh") << script;
    ASSERT_EQ(std::system(("sh " + (*dir_ / "gen.sh").string()).c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static std::string read(const std::string& name) {
    std::ifstream in(path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static fs::path* dir_;
};
fs::path* KeyPairTest::dir_ = nullptr;

TEST_F(KeyPairTest, LoadsSupportedKeysAndReportsEachFault) {
  struct Case {
    const char *cert, *key, *note;
    std::string want;  // empty: loads
  };
  const Case cases[] = {
      {"rsa1.crt", "rsa1.key", "RSA in PKCS#1", ""},
      {"rsa8.crt", "rsa8.key", "RSA in PKCS#8", ""},
      {"ec.crt", "ecparams.key", "EC PARAMETERS block before the SEC 1 key", ""},
      {"ec.crt", "sec1.key", "SEC 1 alone", ""},
      {"ec.crt", "ec8.key", "ECDSA in PKCS#8", ""},
      {"ed.crt", "ed.key", "Ed25519 in PKCS#8", ""},
      {"chain.crt", "rsa1.key", "leaf then intermediate", ""},
      {"chain_reversed.crt", "rsa1.key", "intermediate first is matched against the key",
       "tls: private key does not match public key"},
      {"rsa1.crt", "rsa8.key", "another RSA key", "tls: private key does not match public key"},
      {"rsa1.crt", "sec1.key", "EC key for an RSA certificate",
       "tls: private key type does not match public key type"},
      {"ec.crt", "ed.key", "Ed25519 key for an ECDSA certificate",
       "tls: private key type does not match public key type"},
      {"ed448.crt", "rsa1.key", "certificate key of another kind",
       "tls: unknown public key algorithm"},
      {"rsa1.crt", "x25519.key", "PKCS#8 of a key kind that cannot sign",
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"ed448.crt", "ed448.key", "Ed448 in PKCS#8 is refused before the certificate",
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"rsa8.crt", "enc8.key", "encrypted PKCS#8", "tls: failed to parse private key"},
      {"rsa8.crt", "enc1.key", "legacy encrypted PEM with headers",
       "tls: failed to parse private key"},
      {"rsa1.key", "rsa1.crt", "files swapped",
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
       "PEM inputs may have been switched"},
      {"empty.pem", "rsa1.key", "empty certificate file",
       "tls: failed to find any PEM data in certificate input"},
      {"text.pem", "rsa1.key", "text without PEM blocks",
       "tls: failed to find any PEM data in certificate input"},
      {"key_and_cert.pem", "ecparams.key", "blocks of other types around the certificate", ""},
      {"ecparams.key", "rsa1.key", "two key blocks: listed as skipped",
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [EC PARAMETERS EC PRIVATE KEY]"},
      {"rsa1.crt", "empty.pem", "empty key file", "tls: failed to find any PEM data in key input"},
      {"rsa1.crt", "rsa1.crt", "certificate as the key",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"rsa1.crt", "two_certs.pem", "two certificates as the key",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [CERTIFICATE CERTIFICATE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.note << ": " << c.cert << " + " << c.key);
    auto pair = LoadX509KeyPair(path(c.cert), path(c.key));
    const std::string& want = c.want;
    if (want.empty()) {
      ASSERT_TRUE(pair.Ok()) << pair.Err().Message();
      EXPECT_NE((*pair)->Leaf, nullptr);
      EXPECT_NE((*pair)->Key, nullptr);
    } else {
      ASSERT_FALSE(pair.Ok());
      EXPECT_EQ(pair.Err().Message(), want);
    }
  }
}

TEST_F(KeyPairTest, ChainKeepsFileOrder) {
  auto pair = LoadX509KeyPair(path("chain.crt"), path("rsa1.key"));
  ASSERT_TRUE(pair.Ok()) << pair.Err().Message();
  std::vector<PEMBlock> blocks = DecodePEM(read("chain.crt"));
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ((*pair)->ChainDER.size(), 2u);
  EXPECT_EQ((*pair)->ChainDER[0], blocks[0].Bytes);  // leaf
  EXPECT_EQ((*pair)->ChainDER[1], blocks[1].Bytes);  // intermediate
}

TEST_F(KeyPairTest, FileErrors) {
  const std::string missing = path("missing.pem");
  const std::string dir = dir_->string();
  struct Case {
    std::string cert, key, want, note;
  };
  const Case cases[] = {
      {missing, path("rsa1.key"), "open " + missing + ": no such file or directory", "no cert"},
      {path("rsa1.crt"), missing, "open " + missing + ": no such file or directory", "no key"},
      {missing, path("other.pem"), "open " + missing + ": no such file or directory",
       "both missing: the certificate is reported"},
      {dir, path("rsa1.key"), "read " + dir + ": is a directory", "directory as certificate"},
      {path("rsa1.crt"), dir, "read " + dir + ": is a directory", "directory as key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto pair = LoadX509KeyPair(c.cert, c.key);
    ASSERT_FALSE(pair.Ok());
    EXPECT_EQ(pair.Err().Message(), c.want);
  }
}

TEST_F(KeyPairTest, UnparsableCertificate) {
  // Valid PEM and base64, but no DER certificate inside.
  const std::string cert =
      "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  auto pair = X509KeyPair(cert, read("rsa1.key"));
  ASSERT_FALSE(pair.Ok());
  EXPECT_TRUE(pair.Err().Message().starts_with("tls: failed to parse certificate"))
      << pair.Err().Message();
}

}  // namespace
}  // namespace kelp::tls
