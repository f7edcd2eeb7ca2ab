#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "base/error.h"
#include "tls/tls_config.h"

namespace tls {

// An SSL_CTX shared by the holder and whoever makes connections from it; an
// SSL made from it holds a reference of its own, so a connection keeps its
// context however long it lasts.
using ServerContextPtr = std::shared_ptr<SSL_CTX>;

struct ServerContextOptions {
  // kernelTls asks OpenSSL to hand the record layer to the kernel after the
  // handshake (SSL_OP_ENABLE_KTLS), which SSL_sendfile needs. It takes effect
  // only on a socket BIO, with a kernel that offers the tls ULP, for the
  // AES-GCM suites; elsewhere OpenSSL goes on as without it.
  bool kernelTls = false;
};

// The context's settings, for a file server that browsers and scripts reach:
// - TLS 1.2 and 1.3 only;
// - in TLS 1.2 only ECDHE key exchange (forward secrecy) with AES-GCM or
//   ChaCha20-Poly1305 (AEAD), in the server's order, but ChaCha20 for a
//   client that puts it first (no AES in its hardware); TLS 1.3's suites as
//   OpenSSL has them (all AEAD, all forward secret);
// - groups X25519, P-256, P-384;
// - no compression, no renegotiation, no early data;
// - ALPN http/1.1 (or http/1.0 for a client that offers only that). A client
//   that offers ALPN without either (h2 only) fails the handshake with
//   no_application_protocol, as RFC 7301 asks: it would speak a protocol the
//   server does not;
// - sessions resume for kSessionLifetime, by tickets sealed with keys that
//   rotate (TicketKeys) or, for clients without tickets, from a server-side
//   cache of kSessionCacheSize sessions.
inline constexpr long kSessionLifetime = 3600;   // seconds
inline constexpr long kSessionCacheSize = 4096;  // about 1.1 KiB each: 4.5 MiB when full

// NewServerContext builds the context for config into out. An error names
// what OpenSSL refused (a key too weak for its security level, such as RSA
// below 2048 bits).
base::Error NewServerContext(const TlsConfig& config, const ServerContextOptions& options,
                             ServerContextPtr& out);

}  // namespace tls
