#pragma once

// HTTPS on the server's one port.
//
// How the connection layer uses this library:
//
// 1. Start-up: with tlscert and tlskey both set, make a ContextHolder and call
//    Reload() once; an error stops start-up (exit status 2) with its text. A
//    warning it gives (an expired certificate) is logged, and serving goes on.
//    With neither set the port is plain HTTP and nothing here is used.
// 2. Each new connection: peek (recv MSG_PEEK) at its first bytes, up to a
//    few, under the header-read timeout, and ClassifyFirstBytes:
//    - kTls: SSL_new(holder.Current().get()), give it the socket (SSL_set_fd,
//      which kernel TLS needs, or a BIO pair for Asio's ssl::stream) and run
//      SSL_accept. The SSL holds a reference to its context: the connection
//      goes on with it through any reload. Clear the thread's OpenSSL error
//      queue (ERR_clear_error) before each SSL call, as SSL_get_error asks.
//    - kPlainHttp: parse one request head as for plain HTTP and write
//      HttpsRedirectAnswer(method, Host, target); then close without reading
//      a body (the answer says Connection: close), shutting down the write
//      side first and draining briefly, so the client sees the answer rather
//      than a reset.
//    - kNeedMore: peek again; kUnknown: close.
//    At the end of a TLS connection call SSL_shutdown once (close_notify)
//    before closing: OpenSSL drops from its cache the session of a
//    connection that ends without, and the client cannot resume it.
// 3. Bodies: SSL_write copies through OpenSSL. SSL_sendfile (zero copy) only
//    works once the kernel has the record layer: ServerContextOptions
//    kernelTls and KernelTlsSends(ssl) after the handshake; otherwise read
//    the file into a buffer and SSL_write it.
// 4. SIGHUP: the signal handler only notes it; a thread that may block on the
//    disk (not a serving loop) calls Reload(), and logs its error (the old
//    certificate stays) or its warning. The next handshake on any loop takes
//    the new context from Current(). A new context has new ticket keys and
//    an empty session cache: sessions of the old certificate do not resume
//    on it, and each client makes one full handshake.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "tls/server_context.h"

namespace tls {

// ContextHolder holds the server context made from two PEM files and makes
// it anew from them on Reload (after a renewal), while connections go on with
// the context they took. Safe from several threads at once.
class ContextHolder {
 public:
  ContextHolder(std::string certPath, std::string keyPath, ServerContextOptions options = {});

  // Current is the context of the last good Reload, or null before the first.
  ServerContextPtr Current() const;

  // Serial is the serial number of the certificate of Current ("" before).
  std::string Serial() const;

  // Reload reads both files and builds a new context. When they are good it
  // becomes current, and warning says whether its certificate is out of its
  // validity ("" when not); otherwise the current context stays and the error
  // says why. Reads files: not on a serving loop.
  base::Error Reload(std::string& warning);

 private:
  const std::string certPath_;
  const std::string keyPath_;
  const ServerContextOptions options_;
  std::mutex reload_;  // one reload at a time, so the last one read wins
  mutable std::mutex mu_;
  ServerContextPtr current_;
  std::string serial_;
};

}  // namespace tls
