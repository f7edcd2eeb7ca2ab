#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include "httpd/server/conn_stream.h"
#include "httpd/server/socket_io.h"

namespace httpd {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// TlsState is what the stream and its calls share of one TLS connection.
struct TlsState {
  SslPtr ssl;
  // A fatal error (a bad record, a reset) ends the connection without
  // close_notify: OpenSSL refuses to send one after it.
  bool broken = false;
  // What the last call that would have blocked waits for: OpenSSL may need
  // to read in order to write, or the other way round.
  bool wantWrite = false;
};

// TlsSocketOps are the connection's reads and writes through OpenSSL, on the
// non-blocking socket that the SSL reads and writes itself (a socket BIO: one
// system call per record read or written, no copy through a memory BIO, and
// the kernel may take the record layer over). They answer as their
// namesakes on a socket do, -1 with EAGAIN where OpenSSL wants the socket
// ready, so that SocketIo waits as for TCP.
class TlsSocketOps final : public SocketOps {
 public:
  TlsSocketOps(TlsState& state, boost::asio::ip::tcp::socket& sock,
               boost::asio::yield_context& yield)
      : state_(state), sock_(sock), yield_(yield) {}

  ssize_t Recv(iovec* iov, std::size_t count) override;
  // SendMsg gathers small iovecs into one record (a head with its short
  // body); a large first one goes alone, as a short send.
  ssize_t SendMsg(iovec* iov, std::size_t count, int flags) override;
  // SendFile is SSL_sendfile where the kernel encrypts; otherwise it fails
  // with EINVAL at once, and the writer copies the file through SSL_write.
  ssize_t SendFile(int fd, off_t* offset, std::size_t count) override;
  boost::system::error_code Wait(bool write) override;
  void Pause() override;

 private:
  TlsState& state_;
  boost::asio::ip::tcp::socket& sock_;
  boost::asio::yield_context& yield_;
};

// TlsConnStream is a connection's TCP socket after a finished handshake.
class TlsConnStream final : public ConnStream {
 public:
  TlsConnStream(boost::asio::ip::tcp::socket sock, SslPtr ssl);
  TlsConnStream(TlsConnStream&&) = default;

  boost::asio::any_io_executor Executor() override { return sock_.get_executor(); }
  ssize_t TryRecv(void* data, std::size_t size) override;
  // HasInput counts what OpenSSL holds already, decrypted or not.
  bool HasInput() override;
  // WaitInput answers at once (through the loop) when OpenSSL holds input.
  void WaitInput(bool drained, std::shared_ptr<InputWaiter> waiter) override;
  bool IsOpen() const override { return sock_.is_open(); }
  void Cancel() override;
  // Close and CloseLingering send close_notify first: a client that does not
  // see it may take the end for a truncation, and OpenSSL drops from its
  // cache the session of a connection that ends without.
  void Close() override;
  void CloseLingering() override;
  SocketOps& Ops(boost::asio::yield_context& yield) override;

 private:
  void sayCloseNotify();

  boost::asio::ip::tcp::socket sock_;
  // On the heap, so that the stream can move while its ops point at it.
  std::unique_ptr<TlsState> state_;
  std::optional<TlsSocketOps> ops_;
};

// TlsRecv is SSL_read as recv(2) answers: a count, 0 at the end (close_notify
// or a FIN), -1 with errno (EAGAIN when it would block).
ssize_t TlsRecv(TlsState& state, void* data, std::size_t size);

}  // namespace httpd
