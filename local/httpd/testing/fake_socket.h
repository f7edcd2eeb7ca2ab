#pragma once

#include <cstddef>
#include <string>

#include "httpd/server/socket_io.h"

namespace httpd::testutil {

// SocketFaults make a FakeSocket behave as a busy or failing socket does.
struct SocketFaults {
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
class FakeSocket final : public SocketOps {
 public:
  explicit FakeSocket(SocketFaults faults = {}, std::string input = {})
      : faults_(faults), input_(std::move(input)) {}

  ssize_t Recv(iovec* iov, std::size_t count) override;
  ssize_t SendMsg(iovec* iov, std::size_t count, int flags) override;
  ssize_t SendFile(int fd, off_t* offset, std::size_t count) override;
  boost::system::error_code Wait(bool) override {
    ++waits_;
    return {};
  }
  void Pause() override {}

  const std::string& Sent() const { return sent_; }
  // Waits counts the times SocketIo waited for the socket to be ready.
  int Waits() const { return waits_; }

 private:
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
  int waits_ = 0;
};

}  // namespace httpd::testutil
