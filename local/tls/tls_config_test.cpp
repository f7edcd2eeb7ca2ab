/*
 * Tests loading against real PEM files written by a shared test PKI. They cover a good certificate
 * with its chain, one file holding both parts, a table of inputs that must be refused, and
 * certificates outside their validity. The refusals are checked by fragments of the message, so
 * that rewording around the setting, path and cause does not break them.
 */
#include "tls/tls_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tls/test_pki_test_util.h"

namespace tls {
namespace {

using ::testing::HasSubstr;
using testutil::TestPki;

// The PKI is created once, before the first test, and shared by the whole suite; each test makes
// its own leaves from it.
class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static TestPki* pki_;
};
TestPki* TlsConfigTest::pki_ = nullptr;

TEST_F(TlsConfigTest, LoadsCertificateChainAndKey) {
  const TestPki::Leaf leaf = pki_->MakeLeaf(0x1A2B);
  TlsConfig c;
  ASSERT_FALSE(
      LoadTlsConfig(pki_->Write("c.pem", leaf.certPem), pki_->Write("k.pem", leaf.keyPem), c));
  EXPECT_EQ(c.Serial(), "1A2B");
  EXPECT_EQ(c.chain.size(), 1u);  // the CA after the leaf
  EXPECT_EQ(c.ValidityWarning(std::time(nullptr)), "");
}

TEST_F(TlsConfigTest, LoadsOneFileHoldingBoth) {
  const TestPki::Leaf leaf = pki_->MakeLeaf(7);
  // Both orders are tried because each reader has to pass over the other's block when that comes
  // first.
  for (const std::string& both : {leaf.keyPem + leaf.certPem, leaf.certPem + leaf.keyPem}) {
    const std::string path = pki_->Write("both.pem", both);
    TlsConfig c;
    base::Error err = LoadTlsConfig(path, path, c);
    EXPECT_FALSE(err) << err.Text();
    // Serials are printed in whole bytes, hence the leading zero.
    EXPECT_EQ(c.Serial(), "07");
  }
}

TEST_F(TlsConfigTest, RefusesWhatCannotServe) {
  const TestPki::Leaf leaf = pki_->MakeLeaf(2);
  const TestPki::Leaf other = pki_->MakeLeaf(3);
  const std::string cert = pki_->Write("cert.pem", leaf.certPem);
  const std::string key = pki_->Write("key.pem", leaf.keyPem);
  const std::string missing = pki_->Path("missing.pem");
  const std::string otherKey = pki_->Write("other-key.pem", other.keyPem);
  const std::string locked =
      pki_->Write("locked-key.pem", testutil::KeyPem(leaf.key.get(), "sesame"));
  // The block has a certificate's label but no certificate inside, so the reader gets past the
  // start line and fails in decoding. That should give "cannot be read", not "holds no PEM
  // certificate".
  const std::string garbled = pki_->Write(
      "garbled.pem",
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  const std::string empty = pki_->Write("empty.pem", "");
  // A directory can be opened read-only; the failure comes from the read, which tests readFile's
  // second error path.
  const std::string dir = pki_->Path("");

  struct Case {
    const char* what;
    std::string cert, key;
    std::vector<std::string> says;
  } cases[] = {
      {"key without certificate", "", key, {"tlskey is set but tlscert is not"}},
      {"certificate without key", cert, "", {"tlscert is set but tlskey is not"}},
      {"neither", "", "", {"neither is set"}},
      {"certificate missing", missing, key, {"tlscert \"" + missing + "\"", "no such file"}},
      {"key missing", cert, missing, {"tlskey \"" + missing + "\"", "no such file"}},
      {"certificate is a directory", dir, key, {"tlscert", "is a directory"}},
      {"certificate file holds a key", key, key, {"tlscert", "holds no PEM certificate"}},
      {"key file holds certificates", cert, cert, {"tlskey", "holds no PEM private key"}},
      {"empty key file", cert, empty, {"tlskey", "holds no PEM private key"}},
      {"certificate garbled", garbled, key, {"tlscert", "cannot be read"}},
      {"key of another certificate", cert, otherKey, {"does not belong to the certificate", cert}},
      {"key with a passphrase", cert, locked, {"tlskey \"" + locked + "\"", "passphrase"}},
  };
  for (const Case& c : cases) {
    TlsConfig out;
    base::Error err = LoadTlsConfig(c.cert, c.key, out);
    ASSERT_TRUE(err) << c.what;
    for (const std::string& s : c.says) EXPECT_THAT(err.Text(), HasSubstr(s)) << c.what;
    // The key cases matter most here: by then the certificate has already been parsed, yet nothing
    // of it may reach out.
    EXPECT_FALSE(out.leaf) << c.what << ": out is left alone";
  }
}

TEST_F(TlsConfigTest, CertificateOutOfItsValidityLoadsWithAWarning) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* what;
    // Seconds relative to now: -2 * 86400 to -86400 is a leaf that was valid for one day and
    // expired a day ago.
    long from, to;
    const char* says;
  } cases[] = {
      {"expired", -2 * 86400, -86400, "expired on"},
      {"not yet valid", 86400, 2 * 86400, "not valid before"},
  };
  for (const Case& c : cases) {
    const TestPki::Leaf leaf = pki_->MakeLeaf(9, testutil::KeyKind::kEcP256, c.from, c.to);
    TlsConfig out;
    const std::string cert = pki_->Write("c.pem", leaf.certPem);
    ASSERT_FALSE(LoadTlsConfig(cert, pki_->Write("k.pem", leaf.keyPem), out)) << c.what;
    EXPECT_THAT(out.ValidityWarning(now), HasSubstr(c.says)) << c.what;
    EXPECT_THAT(out.ValidityWarning(now), HasSubstr(cert)) << c.what;
  }
}

}  // namespace
}  // namespace tls
