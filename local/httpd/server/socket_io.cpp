/*
 * Puts the TCP system calls behind SocketOps and builds SocketIo's two write loops on that
 * interface. WriteAll and SendFile try the call first and suspend the coroutine in WaitWritable
 * only when it reports EAGAIN; EINTR simply retries. Both keep their progress across waits, so a
 * partial send resumes at the next unsent byte. A failed wait or system call ends the loop with an
 * error naming the peer.
 */
#include "httpd/server/socket_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "base/errno_text.h"
#include "httpd/server/reactor_hints.h"

namespace httpd {

base::Error SocketIo::WriteError(int err) const {
  return base::Error("write tcp " + peer_ + ": " + base::ErrnoText(err));
}

ssize_t TcpSocketOps::Recv(iovec* iov, std::size_t count) {
  std::size_t room = 0;
  ssize_t n;
  if (count == 1) {
    room = iov[0].iov_len;
    n = ::recv(sock_.native_handle(), iov[0].iov_base, room, 0);
  } else {
    for (std::size_t i = 0; i < count; ++i) room += iov[i].iov_len;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    n = ::recvmsg(sock_.native_handle(), &msg, 0);
  }
  // A read that fills its room may have left more behind.
  if (n > 0 && static_cast<std::size_t>(n) == room) NoteFullRead(sock_);
  return n;
}

ssize_t TcpSocketOps::SendMsg(iovec* iov, std::size_t count, int flags) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
  // process.
  return ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | flags);
}

ssize_t TcpSocketOps::SendFile(int fd, off_t* offset, std::size_t count) {
  return ::sendfile(sock_.native_handle(), fd, offset, count);
}

boost::system::error_code TcpSocketOps::Wait(bool write) {
  boost::system::error_code ec;
  // Binding ec to the yield context stores a failed or cancelled wait there instead of throwing.
  sock_.async_wait(
      write ? boost::asio::ip::tcp::socket::wait_write : boost::asio::ip::tcp::socket::wait_read,
      yield_[ec]);
  return ec;
}

void TcpSocketOps::Pause() { boost::asio::post(yield_); }

base::Error SocketIo::WaitWritable() {
  boost::system::error_code ec = ops_.Wait(true);
  if (ec) return base::Error("write tcp " + peer_ + ": " + ec.message());
  return {};
}

base::Error SocketIo::WriteAll(iovec* iov, int count, int flags) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    ssize_t n = ops_.SendMsg(iov, static_cast<std::size_t>(count), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The iovecs stay unchanged across the wait, and TlsSocketOps::SendMsg relies on getting
        // the same bytes again.
        if (auto err = WaitWritable()) return err;
        continue;
      }
      return WriteError(errno);
    }
    auto left = static_cast<std::size_t>(n);
    // With iovecs of 100 and 50 bytes and n = 120, the first is dropped and the second keeps its
    // last 30 bytes.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

base::Error SocketIo::SendFile(int fd, std::uint64_t offset, std::uint64_t length,
                               bool& unsupported) {
  unsupported = false;
  bool sentAny = false;
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 18));
    // The call advances off itself, so the loop only has to reduce length.
    ssize_t n = ops_.SendFile(fd, &off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto err = WaitWritable()) return err;
        continue;
      }
      // Once bytes have gone out these errors are final: a caller falling back to copying from
      // offset would send them twice.
      if (!sentAny && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        unsupported = true;
        return {};
      }
      return WriteError(errno);
    }
    // The file ended before length bytes; looping on would never make progress.
    if (n == 0) return base::Error("sendfile: unexpected end of file");
    sentAny = true;
    length -= static_cast<std::uint64_t>(n);
    if (length == 0) break;
    if (static_cast<std::size_t>(n) < chunk) {
      // A short send means the socket's buffer is full: asking again would
      // only be told so.
      if (auto err = WaitWritable()) return err;
    } else {
      // Let the loop's other connections have their turn between chunks.
      ops_.Pause();
    }
  }
  return {};
}

}  // namespace httpd
