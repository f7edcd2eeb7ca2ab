/*
 * Checks from the client's side what the server context agrees to, and that a 1024-bit RSA key is
 * refused before there is a connection. The connection tests share two server contexts made once
 * for the suite, while client contexts and connections are made inside each test. A typical case
 * narrows the client to what is under test, runs Conn::Handshake, then compares the negotiated
 * value or looks for the reason in one side's error text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "tls/handshake_test_util.h"
#include "tls/server_context.h"
#include "tls/test_pki_test_util.h"
#include "tls/tls_config.h"

namespace tls {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using testutil::ClientCtx;
using testutil::ClientOptions;
using testutil::Conn;
using testutil::KeyKind;
using testutil::TestPki;

// The server context of an RSA certificate (so that a client could pick RSA
// key exchange if the server let it) and of an ECDSA one.
class HandshakeTest : public ::testing::Test {
 protected:
  // pki_ comes first because newContext writes both PEM files through it. EcdsaCertificate relies
  // on the serial 0xEC given here.
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    rsa_ = newContext(pki_->MakeLeaf(0x51, KeyKind::kRsa2048), "rsa");
    ec_ = newContext(pki_->MakeLeaf(0xEC), "ec");
  }
  static void TearDownTestSuite() {
    rsa_.reset();
    ec_.reset();
    delete pki_;
    pki_ = nullptr;
  }
  static ServerContextPtr newContext(const TestPki::Leaf& leaf, const std::string& name) {
    TlsConfig config;
    ServerContextPtr ctx;
    base::Error err = LoadTlsConfig(pki_->Write(name + "-cert.pem", leaf.certPem),
                                    pki_->Write(name + "-key.pem", leaf.keyPem), config);
    if (!err) err = NewServerContext(config, {}, ctx);
    EXPECT_FALSE(err) << err.Text();
    return ctx;
  }

  static TestPki* pki_;
  static ServerContextPtr rsa_;
  static ServerContextPtr ec_;
};
TestPki* HandshakeTest::pki_ = nullptr;
ServerContextPtr HandshakeTest::rsa_;
ServerContextPtr HandshakeTest::ec_;

TEST_F(HandshakeTest, OnlyTls12And13) {
  struct Case {
    int version;
    bool ok;
  } cases[] = {
      {TLS1_VERSION, false},
      {TLS1_1_VERSION, false},
      {TLS1_2_VERSION, true},
      {TLS1_3_VERSION, true},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    // With minimum and maximum equal the client cannot settle for another version, so the result
    // speaks for this one alone.
    o.minVersion = o.maxVersion = c.version;
    auto client = ClientCtx(*pki_, o);
    Conn conn(client.get(), rsa_.get());
    EXPECT_EQ(conn.Handshake(), c.ok) << c.version << ": " << conn.ServerError();
    if (c.ok) {
      EXPECT_EQ(SSL_version(conn.Server()), c.version);
      EXPECT_TRUE(conn.ClientToServer("GET / HTTP/1.1\r\n\r\n"));
    } else {
      // Refused by the server, not given up by the client.
      EXPECT_THAT(conn.ServerError(), HasSubstr("unsupported protocol")) << c.version;
    }
  }
}

TEST_F(HandshakeTest, Tls12OnlyForwardSecretAeadCiphers) {
  struct Case {
    const char* offered;
    const char* chosen;  // null: refused
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"AES128-SHA", nullptr},                 // RSA key exchange, CBC
      {"AES256-GCM-SHA384", nullptr},          // RSA key exchange: no forward secrecy
      {"ECDHE-RSA-AES128-SHA", nullptr},       // CBC with SHA-1
      {"ECDHE-RSA-AES256-SHA384", nullptr},    // CBC
      {"DHE-RSA-AES128-GCM-SHA256", nullptr},  // finite-field DH, often weak
      {"ECDHE-RSA-NULL-SHA", nullptr},         // no encryption
      {"ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA", "ECDHE-RSA-AES256-GCM-SHA384"},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    // ciphers12 has no say over TLS 1.3 suites: were 1.3 allowed, a case meant to be refused could
    // succeed with one of those.
    o.maxVersion = TLS1_2_VERSION;
    o.ciphers12 = c.offered;
    auto client = ClientCtx(*pki_, o);
    Conn conn(client.get(), rsa_.get());
    const bool ok = conn.Handshake();
    EXPECT_EQ(ok, c.chosen != nullptr) << c.offered << ": " << conn.ServerError();
    if (ok && c.chosen != nullptr) {
      EXPECT_STREQ(SSL_get_cipher_name(conn.Server()), c.chosen) << c.offered;
    }
    if (c.chosen == nullptr) {
      // OpenSSL 3.0.19's client, offered finite-field DH alone, sends what
      // the server takes for an unexpected message; refused all the same.
      EXPECT_THAT(conn.ServerError(),
                  AnyOf(HasSubstr("no shared cipher"), HasSubstr("unexpected message")))
          << c.offered;
    }
  }
}

// Both lists put another cipher before AES128-GCM. AES256-GCM in front does not move the server
// from AES128-GCM, ChaCha20 in front does, so of these two the client's order counts for ChaCha20
// alone.
TEST_F(HandshakeTest, ServerOrderButChaChaForClientsThatPutItFirst) {
  struct Case {
    const char* offered;
    const char* chosen;
  } cases[] = {
      {"ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    o.maxVersion = TLS1_2_VERSION;
    o.ciphers12 = c.offered;
    auto client = ClientCtx(*pki_, o);
    Conn conn(client.get(), rsa_.get());
    ASSERT_TRUE(conn.Handshake()) << conn.ServerError();
    EXPECT_STREQ(SSL_get_cipher_name(conn.Server()), c.chosen) << c.offered;
  }
}

TEST_F(HandshakeTest, EcdsaCertificate) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ClientOptions o;
    o.minVersion = o.maxVersion = version;
    auto client = ClientCtx(*pki_, o);
    Conn conn(client.get(), ec_.get());
    ASSERT_TRUE(conn.Handshake()) << conn.ServerError();
    // PeerSerial gives hexadecimal, so the serial 0xEC reads "EC" and shows which certificate was
    // served.
    EXPECT_EQ(conn.PeerSerial(), "EC");
    // TLS 1.3 suite names do not tell the certificate's key type, so only the TLS 1.2 name is
    // compared.
    if (version == TLS1_2_VERSION) {
      EXPECT_STREQ(SSL_get_cipher_name(conn.Server()), "ECDHE-ECDSA-AES128-GCM-SHA256");
    }
  }
}

// Each client offers a single group, so it has nothing to fall back on. The RSA certificate keeps
// the result to key exchange: in TLS 1.2 the client's groups also limit the curve of an ECDSA
// certificate.
TEST_F(HandshakeTest, GroupsX25519P256P384) {
  struct Case {
    const char* groups;
    bool ok;
  } cases[] = {
      {"X25519", true}, {"P-256", true}, {"P-384", true}, {"P-521", false}, {"ffdhe2048", false},
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      ClientOptions o;
      o.minVersion = o.maxVersion = version;
      o.groups = c.groups;
      auto client = ClientCtx(*pki_, o);
      Conn conn(client.get(), rsa_.get());
      EXPECT_EQ(conn.Handshake(), c.ok) << c.groups << " in " << version;
    }
  }
}

// The list http/1.0, http/1.1 yields http/1.1, so the server's preference beats the client's
// order. An empty list makes ClientCtx set no ALPN at all, which is accepted with nothing
// selected.
TEST_F(HandshakeTest, AlpnHttp11) {
  struct Case {
    std::vector<std::string> offered;
    bool ok;
    const char* chosen;
  } cases[] = {
      {{"h2", "http/1.1"}, true, "http/1.1"},
      {{"http/1.1"}, true, "http/1.1"},
      {{"http/1.0"}, true, "http/1.0"},
      {{"http/1.0", "http/1.1"}, true, "http/1.1"},
      {{}, true, ""},  // no ALPN at all: HTTP/1.1 by default
      {{"h2"}, false, ""},
      {{"spdy/3", "h3"}, false, ""},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    o.alpn = c.offered;
    auto client = ClientCtx(*pki_, o);
    Conn conn(client.get(), rsa_.get());
    const std::string what = c.offered.empty() ? "none" : c.offered.front();
    ASSERT_EQ(conn.Handshake(), c.ok) << what;
    if (!c.ok) {
      // The server refuses with an alert, so the reason is looked for in the client's error.
      EXPECT_THAT(conn.ClientError(), HasSubstr("no application protocol")) << what;
      continue;
    }
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(conn.Client(), &p, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), c.chosen) << what;
  }
}

TEST_F(HandshakeTest, SessionsResume) {
  struct Case {
    const char* what;
    int version;
    bool tickets;
  } cases[] = {
      {"TLS 1.3 ticket", TLS1_3_VERSION, true},
      {"TLS 1.2 ticket", TLS1_2_VERSION, true},
      {"TLS 1.2 session cache", TLS1_2_VERSION, false},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    o.minVersion = o.maxVersion = c.version;
    o.tickets = c.tickets;
    auto client = ClientCtx(*pki_, o);
    SSL_SESSION* session = nullptr;
    {
      // The block ends this connection before the second starts: its destructor sends close_notify
      // from both ends, without which OpenSSL would drop the session from the server's cache, and
      // the case without tickets resumes from there.
      Conn first(client.get(), rsa_.get());
      ASSERT_TRUE(first.Handshake()) << c.what << ": " << first.ServerError();
      ASSERT_TRUE(first.ServerToClient("hello"));  // the client reads the TLS 1.3 tickets
      EXPECT_FALSE(SSL_session_reused(first.Client())) << c.what;
      // Must follow the read above, as TLS 1.3 tickets arrive after the handshake and a session
      // taken earlier could not be resumed. get1 takes a reference, so the session outlives the
      // connection and is freed at the end of the case.
      session = SSL_get1_session(first.Client());
      ASSERT_NE(session, nullptr);
      EXPECT_EQ(SSL_SESSION_has_ticket(session) == 1, c.tickets) << c.what;
    }
    Conn second(client.get(), rsa_.get(), session);
    ASSERT_TRUE(second.Handshake()) << c.what << ": " << second.ServerError();
    EXPECT_TRUE(SSL_session_reused(second.Client())) << c.what;
    EXPECT_TRUE(second.ClientToServer("again"));
    SSL_SESSION_free(session);
  }
}

TEST_F(HandshakeTest, RenegotiationRefused) {
  ClientOptions o;
  o.minVersion = o.maxVersion = TLS1_2_VERSION;
  auto client = ClientCtx(*pki_, o);
  Conn conn(client.get(), rsa_.get());
  ASSERT_TRUE(conn.Handshake());
  // This only marks a renegotiation as wanted; SSL_do_handshake in the loop sends the hello. TLS
  // 1.3 has no renegotiation, hence the version set above.
  ASSERT_EQ(SSL_renegotiate(conn.Client()), 1);
  // The client's new hello reaches the server when the server reads; its
  // answer, a no_renegotiation alert, ends the client's attempt.
  bool clientFailed = false;
  // The two non-blocking ends are driven in turn for at most 50 rounds with 2 ms of sleep, about
  // 100 ms in all. WANT_READ and WANT_WRITE mean the client is still waiting; another error means
  // its attempt has ended.
  for (int i = 0; i < 50 && !clientFailed; ++i) {
    // Both ends share this thread's error queue, and SSL_get_error looks into it: an error left by
    // one would be taken for the other's.
    ERR_clear_error();
    const int r = SSL_do_handshake(conn.Client());
    const int e = SSL_get_error(conn.Client(), r);
    if (r <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) clientFailed = true;
    char b[16];
    ERR_clear_error();
    // Called only so that the server takes in the hello; the client sends no data, so the result
    // does not matter.
    SSL_read(conn.Server(), b, sizeof b);
    ::usleep(2000);
  }
  EXPECT_TRUE(clientFailed);
  EXPECT_EQ(SSL_renegotiate_pending(conn.Server()), 0);
}

TEST_F(HandshakeTest, KeyTooWeakRefused) {
  TestPki::Leaf leaf = pki_->MakeLeaf(0x99);
  // Replaces the key MakeLeaf made. The certificate in leaf no longer matches, so another is made
  // below for the new key.
  leaf.key.reset(EVP_RSA_gen(1024));
  // Self-signed is enough here: the key's size is what is refused.
  X509Ptr self =
      testutil::MakeCert("localhost", leaf.key.get(), nullptr, nullptr, 0x99, -60, 3600, false);
  TlsConfig config;
  // Loading must succeed, so that the refusal tested is NewServerContext's and not one from
  // reading the files.
  ASSERT_FALSE(LoadTlsConfig(pki_->Write("weak-cert.pem", testutil::CertPem(self.get())),
                             pki_->Write("weak-key.pem", testutil::KeyPem(leaf.key.get())),
                             config));
  ServerContextPtr ctx;
  base::Error err = NewServerContext(config, {}, ctx);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("too small"));
  EXPECT_FALSE(ctx);
}

}  // namespace
}  // namespace tls
