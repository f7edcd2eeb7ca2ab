#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/system/error_code.hpp>

#include "httpd/server/socket_io.h"

namespace httpd {

// InputWaiter hears that an idle connection's wait for input has ended.
class InputWaiter {
 public:
  // InputReady comes on the stream's executor: ec is empty when input (or
  // the end of it) has arrived, operation_aborted when the stream was closed
  // or cancelled first.
  virtual void InputReady(const boost::system::error_code& ec) = 0;

 protected:
  ~InputWaiter() = default;
};

// ConnStream is the socket of one connection as Connection uses it: the
// accepted TCP socket in the server (TcpConnStream), an in-memory one in
// tests (testing/fake_socket.h). The calls made for every read and write go
// through SocketOps, as they did before; the ones here come once per request
// or per connection, each beside a system call or a trip through the loop,
// so that their indirect call costs nothing that shows.
class ConnStream {
 public:
  virtual ~ConnStream() = default;

  // Executor is the loop the connection runs on.
  virtual boost::asio::any_io_executor Executor() = 0;
  // TryRecv reads what has arrived without waiting, as recv(2) does on the
  // non-blocking socket: a count, 0 at the end of input, or -1 with errno.
  virtual ssize_t TryRecv(void* data, std::size_t size) = 0;
  // HasInput tells whether bytes wait to be read, without taking them.
  virtual bool HasInput() = 0;
  // WaitInput tells waiter once the stream has input. drained says that the
  // last read failed with EAGAIN.
  virtual void WaitInput(bool drained, std::shared_ptr<InputWaiter> waiter) = 0;
  // WatchPeerShutdown readies EmptySinceRead for this stream; a connection
  // calls it once it waits for a second request.
  virtual void WatchPeerShutdown() {}
  // EmptySinceRead tells that the stream is known to hold nothing to read:
  // its last wait ended without the peer shutting down, every read since
  // took less than it could, and the loop has taken in nothing since. A read
  // now would find nothing, and what comes later ends a wait by itself.
  // False where the stream cannot tell.
  virtual bool EmptySinceRead() { return false; }
  virtual bool IsOpen() const = 0;
  // Cancel ends the pending waits with operation_aborted.
  virtual void Cancel() = 0;
  // Close closes at once; close(2) sends the FIN.
  virtual void Close() = 0;
  // CloseLingering closes a stream whose peer may still be sending (the rest
  // of a refused request): it stops sending, then reads and drops input for
  // a short while, so that the kernel does not answer that input with a
  // reset that could destroy the response before the client has read it.
  virtual void CloseLingering() = 0;
  // Ops are the calls for the task that yield runs, valid until the next
  // call of Ops; a connection runs one task at a time.
  virtual SocketOps& Ops(boost::asio::yield_context& yield) = 0;
};

// TcpConnStream is a connection's non-blocking TCP socket.
class TcpConnStream final : public ConnStream {
 public:
  explicit TcpConnStream(boost::asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}

  boost::asio::any_io_executor Executor() override { return sock_.get_executor(); }
  ssize_t TryRecv(void* data, std::size_t size) override;
  bool HasInput() override;
  void WaitInput(bool drained, std::shared_ptr<InputWaiter> waiter) override;
  void WatchPeerShutdown() override;
  bool EmptySinceRead() override;
  bool IsOpen() const override { return sock_.is_open(); }
  void Cancel() override;
  void Close() override;
  void CloseLingering() override;
  SocketOps& Ops(boost::asio::yield_context& yield) override;

 private:
  boost::asio::ip::tcp::socket sock_;
  std::optional<TcpSocketOps> ops_;
};

}  // namespace httpd
