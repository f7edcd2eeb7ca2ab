/*
 * Tests a ContextHolder with PEM files on disk and handshakes over loopback. Apart from the one
 * that starts with no files, the fixture tests write a certificate and key, call Reload and tell
 * the contexts apart by serial. The last test instead runs handshakes on several threads while
 * another keeps replacing the files. Conn is given a context as a raw pointer, which is enough
 * because SSL_new takes its own reference.
 */
#include "tls/context_holder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tls/handshake_test_util.h"
#include "tls/test_pki_test_util.h"

namespace tls {
namespace {

using ::testing::HasSubstr;
using testutil::ClientCtx;
using testutil::Conn;
using testutil::TestPki;

// The holder's files, rewritten in place as a renewal does.
class ContextHolderTest : public ::testing::Test {
 protected:
  void Install(const TestPki::Leaf& leaf) {
    pki_.Write("cert.pem", leaf.certPem);
    pki_.Write("key.pem", leaf.keyPem);
  }
  TestPki pki_;
  // Must stay below pki_: members are initialised in declaration order, and this initialiser calls
  // pki_.Path.
  ContextHolder holder_{pki_.Path("cert.pem"), pki_.Path("key.pem")};
};

TEST_F(ContextHolderTest, NothingBeforeTheFirstLoad) {
  EXPECT_EQ(holder_.Current(), nullptr);
  std::string warning;
  base::Error err = holder_.Reload(warning);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("no such file"));
  EXPECT_EQ(holder_.Current(), nullptr);
}

TEST_F(ContextHolderTest, ReloadServesTheNewCertificateWhileOldConnectionsGoOn) {
  Install(pki_.MakeLeaf(0x100));
  // Filled beforehand, so that the check below proves a good Reload clears the text and does not
  // merely leave it alone.
  std::string warning = "stale";
  ASSERT_FALSE(holder_.Reload(warning));
  EXPECT_EQ(warning, "");
  auto client = ClientCtx(pki_, {});
  Conn old(client.get(), holder_.Current().get());
  ASSERT_TRUE(old.Handshake());
  // BN_bn2hex writes whole bytes, two digits each, so 0x100 reads back as 0100.
  EXPECT_EQ(old.PeerSerial(), "0100");

  Install(pki_.MakeLeaf(0x200));
  ASSERT_FALSE(holder_.Reload(warning));
  EXPECT_EQ(holder_.Serial(), "0200");
  Conn next(client.get(), holder_.Current().get());
  ASSERT_TRUE(next.Handshake());
  EXPECT_EQ(next.PeerSerial(), "0200");

  // The old connection's context is gone from the holder, not from it.
  EXPECT_TRUE(old.ServerToClient(std::string(100000, 'x')));
  EXPECT_TRUE(old.ClientToServer("more"));
  EXPECT_EQ(old.PeerSerial(), "0100");
}

TEST_F(ContextHolderTest, SessionsOfTheOldCertificateDoNotResumeAfterAReload) {
  for (bool tickets : {true, false}) {
    Install(pki_.MakeLeaf(0x600));
    std::string warning;
    ASSERT_FALSE(holder_.Reload(warning));
    testutil::ClientOptions o;
    // In TLS 1.2 the session is complete when the handshake ends; TLS 1.3 tickets come after it,
    // so the client would first have to read.
    o.maxVersion = TLS1_2_VERSION;
    o.tickets = tickets;
    auto client = ClientCtx(pki_, o);
    SSL_SESSION* session = nullptr;
    {
      // The inner block ends this connection before the next one starts; its destructor sends
      // close_notify, without which OpenSSL would drop the session from the cache.
      Conn first(client.get(), holder_.Current().get());
      ASSERT_TRUE(first.Handshake());
      session = SSL_get1_session(first.Client());
    }
    {
      Conn same(client.get(), holder_.Current().get(), session);
      ASSERT_TRUE(same.Handshake());
      EXPECT_TRUE(SSL_session_reused(same.Client())) << tickets;
    }
    Install(pki_.MakeLeaf(0x700));
    ASSERT_FALSE(holder_.Reload(warning));
    Conn after(client.get(), holder_.Current().get(), session);
    ASSERT_TRUE(after.Handshake());
    EXPECT_FALSE(SSL_session_reused(after.Client())) << tickets;
    EXPECT_EQ(after.PeerSerial(), "0700") << tickets;
    SSL_SESSION_free(session);
  }
}

TEST_F(ContextHolderTest, BadReloadKeepsTheOldContext) {
  const TestPki::Leaf good = pki_.MakeLeaf(0x300);
  Install(good);
  std::string warning;
  ASSERT_FALSE(holder_.Reload(warning));
  const ServerContextPtr before = holder_.Current();

  const TestPki::Leaf renewed = pki_.MakeLeaf(0x400);
  struct Case {
    const char* what;
    std::string cert, key;
    const char* says;
  } cases[] = {
      {"the new certificate with the old key", renewed.certPem, good.keyPem, "does not belong"},
      {"a key file cut short", renewed.certPem, renewed.keyPem.substr(0, 40), "tlskey"},
      {"an empty certificate file", "", renewed.keyPem, "holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    // Each case overwrites both files and the good pair is never put back, so the handshake below
    // can only work from the context in memory.
    pki_.Write("cert.pem", c.cert);
    pki_.Write("key.pem", c.key);
    base::Error err = holder_.Reload(warning);
    ASSERT_TRUE(err) << c.what;
    EXPECT_THAT(err.Text(), HasSubstr(c.says)) << c.what;
    EXPECT_EQ(holder_.Current(), before) << c.what;
    EXPECT_EQ(holder_.Serial(), "0300") << c.what;
    auto client = ClientCtx(pki_, {});
    Conn conn(client.get(), holder_.Current().get());
    ASSERT_TRUE(conn.Handshake()) << c.what;
    EXPECT_EQ(conn.PeerSerial(), "0300") << c.what;
  }
}

TEST_F(ContextHolderTest, ExpiredCertificateServedWithAWarning) {
  // Offsets in seconds from now: 86400 is one day, so the validity began two days ago and ended
  // one day ago.
  Install(pki_.MakeLeaf(0x500, testutil::KeyKind::kEcP256, -2 * 86400, -86400));
  std::string warning;
  ASSERT_FALSE(holder_.Reload(warning));
  EXPECT_THAT(warning, HasSubstr("expired"));
  EXPECT_EQ(holder_.Serial(), "0500");
}

}  // namespace
}  // namespace tls

namespace tls {
namespace {

// Handshakes on several threads take contexts (and seal and open tickets)
// while another thread reloads: every handshake sees one whole certificate.
TEST(ContextHolderConcurrency, ReloadWhileHandshakesTakeContexts) {
  TestPki pki;
  const TestPki::Leaf a = pki.MakeLeaf(0xA1);
  const TestPki::Leaf b = pki.MakeLeaf(0xB2);
  pki.Write("cert.pem", a.certPem);
  pki.Write("key.pem", a.keyPem);
  ContextHolder holder(pki.Path("cert.pem"), pki.Path("key.pem"));
  std::string warning;
  ASSERT_FALSE(holder.Reload(warning));

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto client = ClientCtx(pki, {});
      SSL_SESSION* session = nullptr;
      for (int i = 0; i < 15; ++i) {
        Conn conn(client.get(), holder.Current().get(), session);
        const std::string serial = conn.Handshake() ? conn.PeerSerial() : "";
        // A failed handshake gives an empty serial and counts as bad. The send also makes the
        // client read its TLS 1.3 tickets, so the session taken below can be resumed.
        if ((serial != "A1" && serial != "B2") || !conn.ServerToClient("x")) ++bad;
        // The connection's SSL holds its own reference to the session, so this one can go; on the
        // first round it is null, which SSL_SESSION_free accepts.
        SSL_SESSION_free(session);
        session = SSL_get1_session(conn.Client());
      }
      SSL_SESSION_free(session);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 8; ++i) {
      // The certificate a is already loaded, so the rounds begin with b and alternate: i = 0
      // installs B2, i = 1 installs A1.
      const TestPki::Leaf& next = i % 2 == 0 ? b : a;
      // Written whole under other names and renamed, as a renewal tool does.
      pki.Write("cert.new", next.certPem);
      pki.Write("key.new", next.keyPem);
      std::rename(pki.Path("key.new").c_str(), pki.Path("key.pem").c_str());
      std::rename(pki.Path("cert.new").c_str(), pki.Path("cert.pem").c_str());
      std::string w;
      holder.Reload(w);  // may pair a new key with the old certificate: refused, the old stays
    }
  });
  // The lambdas capture locals by reference, so the threads must end before bad is read and before
  // holder goes away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tls
