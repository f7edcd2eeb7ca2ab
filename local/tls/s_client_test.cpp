// A second opinion on the server context: the openssl program's own client
// against a tiny server on 127.0.0.1 that uses it.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tls/server_context.h"
#include "tls/test_pki_test_util.h"
#include "tls/tls_config.h"

namespace tls {
namespace {

using ::testing::HasSubstr;

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// run is the output of a shell command, with its exit status.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

// OneShotServer accepts one connection on 127.0.0.1 and serves it with ctx:
// the handshake, then reading until the client goes (at most a few seconds).
class OneShotServer {
 public:
  explicit OneShotServer(SSL_CTX* ctx) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, ctx] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char b[256];
        while (SSL_read(ssl, b, sizeof b) > 0) {
        }
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept no client came to
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(SClientTest, OpensslClientAgrees) {
  int status = 0;
  run("openssl version >/dev/null 2>&1", status);
  if (status != 0) {
    if (InCi())
      FAIL() << "the openssl program is missing (CI=true): run scripts/install-test-deps.sh";
    GTEST_SKIP() << "the openssl program is missing: run scripts/install-test-deps.sh";
  }
  testutil::TestPki pki;
  const testutil::TestPki::Leaf leaf = pki.MakeLeaf(0x5C);
  TlsConfig config;
  ASSERT_FALSE(
      LoadTlsConfig(pki.Write("c.pem", leaf.certPem), pki.Write("k.pem", leaf.keyPem), config));
  ServerContextPtr ctx;
  ASSERT_FALSE(NewServerContext(config, {}, ctx));
  const std::string ca = pki.Write("ca.pem", pki.CaPem());

  struct Case {
    const char* flags;
    bool ok;
    const char* says;
  } cases[] = {
      {"-tls1_2", true, "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_3", true, "New, TLSv1.3, Cipher is TLS_"},
      {"-alpn h2,http/1.1", true, "ALPN protocol: http/1.1"},
      // The client would not even offer these at its own security level.
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, "alert protocol version"},
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", false, "alert protocol version"},
      {"-tls1_2 -cipher AES128-SHA:@SECLEVEL=0", false, "handshake failure"},
  };
  for (const Case& c : cases) {
    OneShotServer server(ctx.get());
    const std::string out =
        run("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                " -servername localhost -verify_hostname localhost -verify_return_error -CAfile " +
                ca + " " + c.flags + " </dev/null 2>&1",
            status);
    EXPECT_EQ(status == 0, c.ok) << c.flags << "\n" << out;
    EXPECT_THAT(out, HasSubstr(c.says)) << c.flags;
    if (c.ok) {
      EXPECT_THAT(out, HasSubstr("Verify return code: 0 (ok)")) << c.flags;
    }
  }
}

}  // namespace
}  // namespace tls
