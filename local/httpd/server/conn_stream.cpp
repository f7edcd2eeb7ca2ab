/*
 * Makes a connection's direct socket calls: reads that do not wait, waits that wake an
 * InputWaiter, and two ways to close. TryRecv notes reads that fill their buffer, which
 * EmptySinceRead depends on. A lingering close moves the socket into an object that only its
 * pending timer and read handlers keep alive, so it can outlast the stream.
 */
#include "httpd/server/conn_stream.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "httpd/server/reactor_hints.h"

namespace httpd {
namespace {

using boost::asio::ip::tcp;

// LingeringClose keeps a socket for CloseLingering. Its timer and its reads
// run on the connection's loop, one thread: they need no strand.
class LingeringClose : public std::enable_shared_from_this<LingeringClose> {
 public:
  explicit LingeringClose(tcp::socket sock)
      : sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  void Start() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (!e) {
        boost::system::error_code ignored;
        // The pending read then ends with an error, and its handler drops the last reference.
        self->sock_.close(ignored);
      }
    });
    ReadMore();
  }

 private:
  void ReadMore() {
    sock_.async_read_some(
        boost::asio::buffer(scratch_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->total_ += n;
          // End of input, an error or more than 4 MiB dropped ends the linger early; with the
          // timer cancelled too, the object goes and its destructor closes the socket.
          if (ec || self->total_ > (4u << 20)) {
            self->timer_.cancel();
            return;
          }
          self->ReadMore();
        });
  }

  tcp::socket sock_;
  boost::asio::steady_timer timer_;
  char scratch_[4096];
  std::size_t total_ = 0;
};

}  // namespace

ssize_t TcpConnStream::TryRecv(void* data, std::size_t size) {
  const ssize_t n = ::recv(sock_.native_handle(), data, size, 0);
  // A full read, say 4096 of 4096 bytes, may have left more behind.
  if (n > 0 && static_cast<std::size_t>(n) == size) NoteFullRead(sock_);
  return n;
}

void TcpConnStream::WatchPeerShutdown() { httpd::WatchPeerShutdown(sock_); }

bool TcpConnStream::EmptySinceRead() { return httpd::EmptySinceRead(sock_); }

bool TcpConnStream::HasInput() {
  char probe;
  // End of input gives 0 and an empty socket -1, so neither counts as input.
  return ::recv(sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void TcpConnStream::WaitInput(bool drained, std::shared_ptr<InputWaiter> waiter) {
  auto onInput = [w = std::move(waiter)](const boost::system::error_code& ec) {
    w->InputReady(ec);
  };
  if (drained) {
    AsyncWaitAfterDrain(sock_, std::move(onInput));
  } else {
    sock_.async_wait(tcp::socket::wait_read, std::move(onInput));
  }
}

void TcpConnStream::Cancel() {
  boost::system::error_code ignored;
  sock_.cancel(ignored);
}

void TcpConnStream::Close() {
  boost::system::error_code ignored;
  sock_.close(ignored);
}

void TcpConnStream::CloseLingering() {
  // The move leaves sock_ closed, so IsOpen is false afterwards.
  std::make_shared<LingeringClose>(std::move(sock_))->Start();
}

SocketOps& TcpConnStream::Ops(boost::asio::yield_context& yield) {
  ops_.emplace(sock_, yield);
  return *ops_;
}

}  // namespace httpd
