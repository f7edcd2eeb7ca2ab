#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include "base/error.h"

namespace httpd {

// ReadObserver is told of every read before it starts, and again when it is
// about to wait for input.
class ReadObserver {
 public:
  // BeforeRead returns false to give the read up instead: it then fails with
  // operation_aborted, as a cancelled wait does.
  virtual bool BeforeRead(bool wait) = 0;

 protected:
  ~ReadObserver() = default;
};

// SocketOps are the calls that SocketIo makes on its socket: the
// connection's TCP socket, or an in-memory one in a test
// (testing/fake_socket.h). The three system calls answer as their namesakes
// do: a count, or -1 with errno set.
class SocketOps {
 public:
  virtual ssize_t Recv(iovec* iov, std::size_t count) = 0;
  virtual ssize_t SendMsg(iovec* iov, std::size_t count, int flags) = 0;
  virtual ssize_t SendFile(int fd, off_t* offset, std::size_t count) = 0;
  // Wait suspends the calling task until the socket is ready to read (or,
  // with write, to write).
  virtual boost::system::error_code Wait(bool write) = 0;
  // Pause lets the loop's other tasks run before the calling one goes on.
  virtual void Pause() = 0;

 protected:
  ~SocketOps() = default;
};

// TcpSocketOps are the calls on a connection's non-blocking TCP socket, made
// from the connection's coroutine: a wait suspends that coroutine only.
class TcpSocketOps final : public SocketOps {
 public:
  TcpSocketOps(boost::asio::ip::tcp::socket& sock, boost::asio::yield_context& yield)
      : sock_(sock), yield_(yield) {}

  ssize_t Recv(iovec* iov, std::size_t count) override;
  ssize_t SendMsg(iovec* iov, std::size_t count, int flags) override;
  ssize_t SendFile(int fd, off_t* offset, std::size_t count) override;
  boost::system::error_code Wait(bool write) override;
  void Pause() override;

 private:
  boost::asio::ip::tcp::socket& sock_;
  boost::asio::yield_context& yield_;
};

// SocketIo does blocking-style I/O on a non-blocking socket from inside a
// connection's coroutine: an operation that would block waits for readiness,
// which suspends this connection only. It is the stream that the request
// parser reads from (read_some).
class SocketIo {
 public:
  SocketIo(SocketOps& ops, const std::string& peer) : ops_(ops), peer_(peer) {}

  // read_some reads with recv(2) on the non-blocking socket and suspends the
  // connection until it is readable when nothing has arrived.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    iovec iov[8];
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < std::size(iov); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = iovec{b.data(), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    if (observer_ != nullptr && !observer_->BeforeRead(false)) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    for (;;) {
      ssize_t n = ops_.Recv(iov, count);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (returnWhenEmpty_) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      ec = WaitReadable();
      if (ec) return 0;
    }
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // WriteAll sends every byte of the iovecs; it updates them as it goes.
  // flags are added to the send(2) flags (MSG_MORE when more data follows).
  base::Error WriteAll(iovec* iov, int count, int flags = 0);
  // SendFile sends length bytes of fd from offset with sendfile(2). When the
  // kernel cannot do that for this file and nothing was sent yet, unsupported
  // is set and no error returned.
  base::Error SendFile(int fd, std::uint64_t offset, std::uint64_t length, bool& unsupported);

  // SetReadObserver makes o (or nobody, with nullptr) hear of every read.
  void SetReadObserver(ReadObserver* o) { observer_ = o; }

  // With SetReturnWhenEmpty(true), read_some fails with would_block where it
  // would wait, so that the caller can let go of the read's buffer first and
  // then wait with WaitReadable.
  void SetReturnWhenEmpty(bool on) { returnWhenEmpty_ = on; }
  // WaitReadable suspends the connection until the socket is readable, after
  // telling the observer of the wait.
  boost::system::error_code WaitReadable() {
    if (observer_ != nullptr && !observer_->BeforeRead(true)) {
      return boost::asio::error::operation_aborted;
    }
    return ops_.Wait(false);
  }

 private:
  base::Error WaitWritable();
  base::Error WriteError(int err) const;

  SocketOps& ops_;
  const std::string& peer_;
  ReadObserver* observer_ = nullptr;
  bool returnWhenEmpty_ = false;
};

}  // namespace httpd
