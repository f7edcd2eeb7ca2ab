#include "httpd/server/tls_conn_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>

#include "httpd/server/reactor_hints.h"
#include "tls/kernel_tls.h"

namespace httpd {
namespace {

using boost::asio::ip::tcp;

// Iovecs up to this much in all go out as one record; it is one record's
// most plaintext, so a head and a short body cost one write and one seal.
constexpr std::size_t kGatherLimit = 16 * 1024;

// fail turns the outcome of an SSL call that returned r <= 0 into errno and
// -1, or 0 for an orderly end.
ssize_t fail(TlsState& state, int r) {
  const int e = SSL_get_error(state.ssl.get(), r);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      state.wantWrite = false;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      state.wantWrite = true;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:  // close_notify
      return 0;
    case SSL_ERROR_SYSCALL: {
      const int err = errno;
      ERR_clear_error();
      state.broken = true;
      // A FIN without close_notify: the end of input all the same, as
      // browsers end connections.
      if (err == 0) return 0;
      errno = err;
      return -1;
    }
    default:
      ERR_clear_error();
      state.broken = true;
      errno = EPROTO;
      return -1;
  }
}

}  // namespace

ssize_t TlsRecv(TlsState& state, void* data, std::size_t size) {
  if (state.broken) {
    errno = EPIPE;
    return -1;
  }
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_read_ex(state.ssl.get(), data, size, &n);
  if (r == 1) return static_cast<ssize_t>(n);
  return fail(state, r);
}

ssize_t TlsSocketOps::Recv(iovec* iov, std::size_t count) {
  (void)count;  // a short read is a read
  return TlsRecv(state_, iov[0].iov_base, iov[0].iov_len);
}

ssize_t TlsSocketOps::SendMsg(iovec* iov, std::size_t count, int flags) {
  (void)flags;  // MSG_MORE: the record is sealed whole either way
  if (state_.broken) {
    errno = EPIPE;
    return -1;
  }
  const void* data = iov[0].iov_base;
  std::size_t size = iov[0].iov_len;
  // The same bytes come again after a would-block, as SSL_write asks: the
  // caller sends the same iovecs, and they gather the same way.
  thread_local char gathered[kGatherLimit];
  if (count > 1 && size < kGatherLimit) {
    // A full first record, the rest of a long iovec left for the next call.
    size = 0;
    for (std::size_t i = 0; i < count && size < kGatherLimit; ++i) {
      const std::size_t n = std::min(iov[i].iov_len, kGatherLimit - size);
      if (n == 0) continue;  // an empty iovec may have no address
      std::memcpy(gathered + size, iov[i].iov_base, n);
      size += n;
    }
    data = gathered;
  }
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_write_ex(state_.ssl.get(), data, size, &n);
  if (r == 1) return static_cast<ssize_t>(n);
  return fail(state_, r);
}

ssize_t TlsSocketOps::SendFile(int fd, off_t* offset, std::size_t count) {
  if (state_.broken) {
    errno = EPIPE;
    return -1;
  }
  if (!tls::KernelTlsSends(state_.ssl.get())) {
    errno = EINVAL;
    return -1;
  }
  ERR_clear_error();
  const ossl_ssize_t r = SSL_sendfile(state_.ssl.get(), fd, *offset, count, 0);
  if (r > 0) {
    *offset += static_cast<off_t>(r);
    return static_cast<ssize_t>(r);
  }
  // SSL_sendfile leaves errno as sendfile(2) set it, EAGAIN included.
  const int err = errno;
  ERR_clear_error();
  if (err == EAGAIN || err == EWOULDBLOCK) state_.wantWrite = true;
  errno = err;
  return -1;
}

boost::system::error_code TlsSocketOps::Wait(bool write) {
  (void)write;  // OpenSSL knows best which way it waits
  boost::system::error_code ec;
  sock_.async_wait(state_.wantWrite ? tcp::socket::wait_write : tcp::socket::wait_read, yield_[ec]);
  return ec;
}

void TlsSocketOps::Pause() { boost::asio::post(yield_); }

TlsConnStream::TlsConnStream(tcp::socket sock, SslPtr ssl)
    : sock_(std::move(sock)), state_(std::make_unique<TlsState>()) {
  state_->ssl = std::move(ssl);
}

ssize_t TlsConnStream::TryRecv(void* data, std::size_t size) {
  return TlsRecv(*state_, data, size);
}

bool TlsConnStream::HasInput() {
  if (SSL_has_pending(state_->ssl.get()) == 1) return true;
  char probe;
  return ::recv(sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void TlsConnStream::WaitInput(bool drained, std::shared_ptr<InputWaiter> waiter) {
  auto onInput = [w = std::move(waiter)](const boost::system::error_code& ec) {
    w->InputReady(ec);
  };
  // Bytes that OpenSSL read ahead are no longer the socket's: it would not
  // wake for them.
  if (SSL_has_pending(state_->ssl.get()) == 1) {
    boost::asio::post(sock_.get_executor(),
                      [f = std::move(onInput)]() mutable { f(boost::system::error_code()); });
    return;
  }
  if (drained) {
    AsyncWaitAfterDrain(sock_, std::move(onInput));
  } else {
    sock_.async_wait(tcp::socket::wait_read, std::move(onInput));
  }
}

void TlsConnStream::Cancel() {
  boost::system::error_code ignored;
  sock_.cancel(ignored);
}

void TlsConnStream::sayCloseNotify() {
  if (state_->broken || !sock_.is_open()) return;
  // One try, without waiting: a client that does not read gets none.
  ERR_clear_error();
  SSL_shutdown(state_->ssl.get());
  ERR_clear_error();
  state_->broken = true;
}

void TlsConnStream::Close() {
  sayCloseNotify();
  boost::system::error_code ignored;
  sock_.close(ignored);
}

void TlsConnStream::CloseLingering() {
  sayCloseNotify();
  // What comes meanwhile is read as raw bytes and dropped.
  TcpConnStream(std::move(sock_)).CloseLingering();
}

SocketOps& TlsConnStream::Ops(boost::asio::yield_context& yield) {
  ops_.emplace(*state_, sock_, yield);
  return *ops_;
}

}  // namespace httpd
