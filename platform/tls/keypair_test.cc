/*
 * Tests key pair loading on real files and compares the error texts. The fixture generates keys
 * and certificates once per suite in a temporary directory, and the tests reach them by name
 * through path and read. A table of file pairs covers the accepted key forms and the faults; the
 * other tests cover chain order, file errors and a certificate block without a certificate in it.
 * No test writes to the directory, so the tests can share it and run in any order.
 */
#include "platform/tls/keypair.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/testcert.h"
#include "platform/tls/pem.h"

namespace kelp::tls {
namespace {

namespace fs = std::filesystem;

// Key and certificate files made once, in the forms the openssl command line writes.
class KeyPairTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    // dir_ must be set before the first put, since path dereferences it.
    dir_ = new fs::path(fs::temp_directory_path() / ("kelp-keypair-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    using e2e::KeyKind;
    using e2e::TestKey;
    auto put = [](const std::string& name, const std::string& text) {
      e2e::WriteFile(path(name), text);
    };
    // Self-signed, and a CA as openssl req -x509 makes it by default.
    auto cert = [](const TestKey& key, const std::string& cn) {
      return e2e::IssueCert(e2e::CertOptions(cn), key);
    };
    // rsa1 and rsa8 are both RSA-2048, so mixing them passes the key type check and fails only at
    // the comparison of the keys. x25519 and ed448 are there to be refused.
    const TestKey rsa1(KeyKind::RSA2048), rsa8(KeyKind::RSA2048), ec(KeyKind::ECP256),
        ed(KeyKind::Ed25519), x25519(KeyKind::X25519), ed448(KeyKind::Ed448), ca(KeyKind::RSA2048);
    const std::string rsa1_crt = cert(rsa1, "rsa1"), rsa8_crt = cert(rsa8, "rsa8"),
                      ec_crt = cert(ec, "ec");
    // What openssl ecparam -genkey writes: the curve's block, then the SEC 1 key.
    const std::string ecparams_key = ec.ParametersPEM() + ec.TraditionalPEM();
    put("rsa1.key", rsa1.TraditionalPEM());
    put("rsa1.crt", rsa1_crt);
    put("rsa8.key", rsa8.PKCS8PEM());
    put("rsa8.crt", rsa8_crt);
    put("ecparams.key", ecparams_key);
    put("ec.crt", ec_crt);
    put("sec1.key", ec.TraditionalPEM());
    put("ec8.key", ec.PKCS8PEM());
    put("ed.key", ed.PKCS8PEM());
    put("ed.crt", cert(ed, "ed"));
    // X25519 cannot sign, so there is no self-signed certificate for it; the table pairs this key
    // with rsa1.crt.
    put("x25519.key", x25519.PKCS8PEM());
    put("ed448.key", ed448.PKCS8PEM());
    put("ed448.crt", cert(ed448, "ed448"));
    // The loader takes no passphrase, so both encrypted forms must end in a parse error. Their PEM
    // types still end in "PRIVATE KEY", so they are picked as the key block first.
    put("enc8.key", rsa8.EncryptedPKCS8PEM("secret"));
    put("enc1.key", rsa8.EncryptedTraditionalPEM("secret"));
    // ca signs inter (the rsa8 key, a CA too), inter signs leaf (the rsa1 key).
    const std::string ca_crt = cert(ca, "ca");
    const std::string inter_crt = e2e::IssueCert(e2e::CertOptions("inter"), rsa8, ca_crt, ca);
    e2e::CertOptions leaf("leaf");
    // The leaf is the one certificate here that is not a CA.
    leaf.CA = false;
    const std::string leaf_crt = e2e::IssueCert(leaf, rsa1, inter_crt, rsa8);
    // The same two certificates in both orders. The loader compares the key with the first one, so
    // rsa1.key fits chain.crt, while chain_reversed.crt starts with the certificate of the rsa8
    // key.
    put("chain.crt", leaf_crt + inter_crt);
    put("chain_reversed.crt", inter_crt + leaf_crt);
    // As certificate input, the two blocks before the certificate are skipped without an error.
    put("key_and_cert.pem", ecparams_key + ec_crt);
    put("two_certs.pem", rsa1_crt + rsa8_crt);
    // Neither this text nor the empty file holds a BEGIN marker, so both yield no blocks and the
    // same error.
    put("text.pem", "just some text\n");
    put("empty.pem", "");
  }
  static void TearDownTestSuite() {
    // Needs the path, so it runs before the delete.
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  // A file that can't be opened gives an empty string here, not a failure.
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
  // Several rows pin the order of the checks. ed448.crt with rsa1.key gets past key parsing and
  // fails on the certificate's key kind; with ed448.key it already fails at the key. rsa1.key as
  // certificate is one key block and is reported as switched files, but ecparams.key has two
  // blocks and gets the list of skipped types.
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
    // Names the row in a failure message, which would otherwise show only the line in the loop.
    SCOPED_TRACE(testing::Message() << c.note << ": " << c.cert << " + " << c.key);
    auto pair = LoadX509KeyPair(path(c.cert), path(c.key));
    const std::string& want = c.want;
    if (want.empty()) {
      // ASSERT leaves the whole test, so the pair is not dereferenced after a failed load; the
      // rows after it don't run then.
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
  // The expected bytes come from the same DecodePEM the loader uses, so this checks the order and
  // the unchanged bytes, not the PEM decoding itself.
  std::vector<PEMBlock> blocks = DecodePEM(read("chain.crt"));
  // Both sizes are asserted before the indexing below, which would otherwise read out of bounds on
  // a short chain.
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ((*pair)->ChainDER.size(), 2u);
  EXPECT_EQ((*pair)->ChainDER[0], blocks[0].Bytes);  // leaf
  EXPECT_EQ((*pair)->ChainDER[1], blocks[1].Bytes);  // intermediate
}

TEST_F(KeyPairTest, FileErrors) {
  const std::string missing = path("missing.pem");
  // The fixture's own directory serves as a path that opens but can't be read as a file.
  const std::string dir = dir_->string();
  struct Case {
    std::string cert, key, want, note;
  };
  // other.pem is never created, so in the third row neither file exists and the text must name the
  // first one read.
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
  // The key text must hold a private key block, because its absence is reported before the
  // certificate is parsed.
  auto pair = X509KeyPair(cert, read("rsa1.key"));
  ASSERT_FALSE(pair.Ok());
  // Only the prefix is compared, as the rest is OpenSSL's own reason text, which can differ
  // between its versions.
  EXPECT_TRUE(pair.Err().Message().starts_with("tls: failed to parse certificate"))
      << pair.Err().Message();
}

}  // namespace
}  // namespace kelp::tls
