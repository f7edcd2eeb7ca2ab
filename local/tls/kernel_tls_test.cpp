#include "tls/kernel_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tls/handshake_test_util.h"
#include "tls/server_context.h"
#include "tls/test_pki_test_util.h"

namespace tls {
namespace {

TEST(KernelTlsTest, ReadsTheAvailableUpperLayerProtocols) {
  struct Case {
    const char* text;
    bool tls;
  } cases[] = {
      {"", false},         {"mptcp\n", false},
      {"tls\n", true},     {"espintcp mptcp tls\n", true},
      {"tls mptcp", true}, {"ktls mptcp\n", false},
      {"tlsx\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KernelTlsOfferedIn(c.text), c.tls) << c.text;
}

// SSL_sendfile works exactly when the kernel took over sending after the
// handshake; otherwise it fails, and a file has to go through SSL_write. The
// test prints which of the two this machine does.
TEST(KernelTlsTest, SendfileWorksOnlyWithKernelTls) {
  testutil::TestPki pki;
  const testutil::TestPki::Leaf leaf = pki.MakeLeaf(0x4B);
  TlsConfig config;
  ASSERT_FALSE(
      LoadTlsConfig(pki.Write("c.pem", leaf.certPem), pki.Write("k.pem", leaf.keyPem), config));
  ServerContextOptions options;
  options.kernelTls = true;
  ServerContextPtr ctx;
  ASSERT_FALSE(NewServerContext(config, options, ctx));

  const std::string content(200000, 'k');
  const std::string file = pki.Write("body", content);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    testutil::ClientOptions o;
    o.minVersion = o.maxVersion = version;
    o.ciphers12 = "ECDHE-ECDSA-AES128-GCM-SHA256";  // one the kernel has
    auto client = testutil::ClientCtx(pki, o);
    testutil::Conn conn(client.get(), ctx.get());
    ASSERT_TRUE(conn.Handshake()) << conn.ServerError();
    const bool kernel = KernelTlsSends(conn.Server());
    std::printf("TLS %s: kernel TLS for sending %s (tls ULP %s)\n", SSL_get_version(conn.Server()),
                kernel ? "on" : "off", KernelTlsOffered() ? "offered" : "not offered");
    ERR_clear_error();
    const ossl_ssize_t sent = SSL_sendfile(conn.Server(), fd, 0, 1000, 0);
    ERR_clear_error();
    EXPECT_EQ(sent > 0, kernel) << "sent " << sent;
    // TLS 1.2 with AES-128-GCM is what every kernel with tls can take over.
    if (!kernel && version == TLS1_2_VERSION) {
      EXPECT_FALSE(KernelTlsOffered()) << "the kernel offers tls but OpenSSL did not use it";
    }
    // The connection stays usable either way.
    EXPECT_TRUE(conn.ClientToServer("next"));
  }
  ::close(fd);
}

}  // namespace
}  // namespace tls
