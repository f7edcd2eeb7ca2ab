#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "httpd/server/conn_stream.h"
#include "httpd/server/socket_io.h"

namespace httpd::testutil {

// SocketFaults make a FakeSocket behave as a busy or failing socket does.
struct SocketFaults {
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  // Every read that would get bytes fails with EAGAIN first, so that input
  // comes one wait for readiness after another.
  bool recvBusy = false;
  // A read takes at most this many bytes (0: no limit).
  std::size_t maxRecv = 0;
  // Input offsets at which a read stops, so that input comes in these pieces
  // (0s are none).
  std::array<std::size_t, 4> pieces{};
  // Once this many bytes of input were read, the peer resets the connection:
  // reads and sends fail with ECONNRESET.
  std::size_t resetAt = kNever;
  // At the end of its input the peer stays connected and sends nothing more,
  // rather than closing its end. A task that waits for that input stalls: the
  // wait fails with timed_out (counted in Stalls) instead of hanging the test.
  bool holdOpen = false;

  // Every other send fails with EAGAIN before it is let through.
  bool busy = false;
  // A send or sendfile takes at most this many bytes (0: no limit).
  std::size_t maxSend = 0;
  // sendfile fails with this errno (0: never) once sendFileOk bytes went
  // through it; EINVAL at 0 bytes is a file that sendfile cannot send.
  int sendFileErr = 0;
  std::size_t sendFileOk = 0;
  // sendmsg fails with this errno (0: never) once sendOk bytes went through it.
  int sendErr = 0;
  std::size_t sendOk = 0;
};

// FakeSocket is an in-memory socket for SocketIo: reads come from a given
// input, and every byte sent, by sendmsg or sendfile, lands in Sent(). Faults
// make it behave as a busy or failing socket does, so that a test can check
// that the bytes on the wire stay the same, or how a failure ends them.
// FakeConnStream makes it a connection's stream.
class FakeSocket final : public SocketOps {
 public:
  // How the connection ended its side.
  enum class Closed { kNo, kAtOnce, kLingering };

  explicit FakeSocket(SocketFaults faults = {}, std::string input = {})
      : faults_(std::move(faults)), input_(std::move(input)) {}

  ssize_t Recv(iovec* iov, std::size_t count) override;
  ssize_t SendMsg(iovec* iov, std::size_t count, int flags) override;
  ssize_t SendFile(int fd, off_t* offset, std::size_t count) override;
  boost::system::error_code Wait(bool write) override;
  void Pause() override {}

  const std::string& Sent() const { return sent_; }
  // Waits counts the times SocketIo waited for the socket to be ready.
  int Waits() const { return waits_; }
  // Stalls counts the waits for input that could never come (holdOpen).
  int Stalls() const { return stalls_; }
  // Reads counts the input bytes read.
  std::size_t Read() const { return read_; }
  // SendsAfterFailure counts the sends tried after a send or read had failed
  // with the reset, or after the close.
  int SendsAfterFailure() const { return sendsAfterFailure_; }
  Closed HowClosed() const { return closed_; }

 private:
  friend class FakeConnStream;
  // Busy tells whether this call is one that gets EAGAIN.
  bool Busy();
  std::size_t Limit(std::size_t want) const;

  SocketFaults faults_;
  std::string input_;
  std::size_t read_ = 0;
  std::string sent_;
  std::size_t sentByMsg_ = 0;
  std::size_t sentByFile_ = 0;
  bool refuseNext_ = true;
  bool readBusy_ = false;  // the last read that could have had bytes got EAGAIN
  bool failed_ = false;    // a read or send failed with the reset
  int waits_ = 0;
  int stalls_ = 0;
  int sendsAfterFailure_ = 0;
  Closed closed_ = Closed::kNo;
  // The connection's wait for its next request, while nothing can end it.
  std::shared_ptr<InputWaiter> waiter_;
};

// FakeConnStream is a connection's stream over a FakeSocket that the test
// keeps, and reads when the connection has ended. Its idle waits end on the
// executor when input is left (or its end), or else when the connection
// closes or cancels.
class FakeConnStream final : public ConnStream {
 public:
  FakeConnStream(FakeSocket& sock, boost::asio::any_io_executor ex)
      : sock_(sock), ex_(std::move(ex)) {}

  boost::asio::any_io_executor Executor() override { return ex_; }
  ssize_t TryRecv(void* data, std::size_t size) override;
  bool HasInput() override;
  void WaitInput(bool drained, std::shared_ptr<InputWaiter> waiter) override;
  bool IsOpen() const override { return sock_.closed_ == FakeSocket::Closed::kNo; }
  void Cancel() override;
  void Close() override;
  void CloseLingering() override;
  SocketOps& Ops(boost::asio::yield_context&) override { return sock_; }

 private:
  // Tell has waiter hear ec on the executor, as a socket's wait does.
  void Tell(std::shared_ptr<InputWaiter> waiter, boost::system::error_code ec);

  FakeSocket& sock_;
  boost::asio::any_io_executor ex_;
};

}  // namespace httpd::testutil
