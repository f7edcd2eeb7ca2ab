#pragma once

// Handshakes between a client SSL made in the test and a server SSL from the
// server context, over a TCP connection on 127.0.0.1, both ends non-blocking
// and driven in turn from the test's thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tls/openssl_error.h"
#include "tls/test_pki_test_util.h"

namespace tls::testutil {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ClientCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct ClientOptions {
  int minVersion = TLS1_VERSION;
  int maxVersion = TLS1_3_VERSION;
  std::string ciphers12;  // "" for OpenSSL's default list
  std::string groups;     // "" for OpenSSL's default
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  bool tickets = true;
};

// ClientCtx trusts pki's CA alone and checks the name localhost. Its security
// level is 0, so that it offers what OpenSSL itself no longer would (TLS 1.0,
// RSA key exchange): a refusal is then the server's.
inline ClientCtxPtr ClientCtx(const TestPki& pki, const ClientOptions& o) {
  ClientCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), o.minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), o.maxVersion);
  SSL_CTX_set_cipher_list(ctx.get(), o.ciphers12.empty() ? "DEFAULT:@SECLEVEL=0"
                                                         : (o.ciphers12 + ":@SECLEVEL=0").c_str());
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx.get(), o.groups.c_str());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), pki.Ca());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!o.alpn.empty()) {
    std::string wire;
    for (const std::string& p : o.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  if (!o.tickets) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
  return ctx;
}

// TcpPair is both ends of a fresh connection on 127.0.0.1, non-blocking.
struct TcpPair {
  int client = -1;
  int server = -1;
};
inline TcpPair ConnectLoopback() {
  TcpPair p;
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return p;
  }
  p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    p.server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ::close(l);
  for (int fd : {p.client, p.server}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return p;
}

// Conn is one connection: the client's and the server's SSL over a TcpPair.
class Conn {
 public:
  Conn(SSL_CTX* clientCtx, SSL_CTX* serverCtx, SSL_SESSION* resume = nullptr) {
    fds_ = ConnectLoopback();
    client_ = SSL_new(clientCtx);
    server_ = SSL_new(serverCtx);
    SSL_set_fd(client_, fds_.client);
    SSL_set_fd(server_, fds_.server);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
    SSL_set_tlsext_host_name(client_, "localhost");
    SSL_set1_host(client_, "localhost");
    if (resume != nullptr) SSL_set_session(client_, resume);
  }
  ~Conn() {
    // Each end says close_notify, as a client closing in order does: OpenSSL
    // drops from its caches the session of a connection that ends without.
    for (SSL* ssl : {client_, server_}) {
      if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(client_);
    SSL_free(server_);
    if (fds_.client >= 0) ::close(fds_.client);
    if (fds_.server >= 0) ::close(fds_.server);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  SSL* Client() const { return client_; }
  SSL* Server() const { return server_; }
  int ServerFd() const { return fds_.server; }
  // The text of the first error each side failed with, "" when none.
  const std::string& ClientError() const { return clientError_; }
  const std::string& ServerError() const { return serverError_; }

  // Handshake drives both ends until both are done or have failed (at most a
  // few seconds); true when both are done.
  bool Handshake() {
    enum { kGoing, kDone, kFailed } c = kGoing, s = kGoing;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((c == kGoing || s == kGoing) && std::chrono::steady_clock::now() < deadline) {
      bool progressed = false;
      if (c == kGoing) c = step(client_, clientError_, progressed) ? kDone : c;
      if (c == kGoing && !clientError_.empty()) c = kFailed;
      if (s == kGoing) s = step(server_, serverError_, progressed) ? kDone : s;
      if (s == kGoing && !serverError_.empty()) s = kFailed;
      // One side failed: the other learns of it from the alert, or never.
      if ((c == kFailed && s == kGoing) || (s == kFailed && c == kGoing)) waitBoth(50);
      if (c == kFailed && s == kGoing && waitedOut_++ > 20) break;
      if (s == kFailed && c == kGoing && waitedOut_++ > 20) break;
      if (!progressed && c == kGoing && s == kGoing) waitBoth(100);
    }
    return c == kDone && s == kDone;
  }

  // Send writes text from one end and reads it at the other; the read takes
  // in whatever came before it (TLS 1.3 session tickets). True when it came.
  bool ServerToClient(const std::string& text) { return send(server_, client_, text); }
  bool ClientToServer(const std::string& text) { return send(client_, server_, text); }

  // PeerSerial is the serial of the certificate the client saw.
  std::string PeerSerial() const {
    X509* x = SSL_get0_peer_certificate(client_);
    if (x == nullptr) return "";
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
  }

 private:
  // step runs the handshake once more: true when done; sets error on failure.
  static bool step(SSL* ssl, std::string& error, bool& progressed) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      progressed = true;
      return true;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
    error = OpensslErrorText("handshake failed (SSL error " + std::to_string(e) + ")");
    progressed = true;
    return false;
  }

  void waitBoth(int ms) {
    pollfd p[2] = {{fds_.client, POLLIN, 0}, {fds_.server, POLLIN, 0}};
    ::poll(p, 2, ms);
  }

  bool send(SSL* from, SSL* to, const std::string& text) {
    ERR_clear_error();
    if (SSL_write(from, text.data(), static_cast<int>(text.size())) !=
        static_cast<int>(text.size())) {
      return false;
    }
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
      ERR_clear_error();
      const int n = SSL_read(to, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const int e = SSL_get_error(to, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      waitBoth(100);
    }
    return got == text;
  }

  TcpPair fds_;
  SSL* client_ = nullptr;
  SSL* server_ = nullptr;
  std::string clientError_;
  std::string serverError_;
  int waitedOut_ = 0;
};

}  // namespace tls::testutil
