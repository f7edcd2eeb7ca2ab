/*
 * An in-memory connection for tests: reads consume input_, sends append to sent_, and faults_
 * decides where either is cut short or refused. Results follow the system calls, a byte count or
 * -1 with errno set. FakeConnStream works on the same FakeSocket state and posts its answers to
 * waiters on ex_.
 */
#include "httpd/testing/fake_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "base/read_range.h"

namespace httpd::testutil {

// Gives the old refuseNext_ and flips it, so a refused send goes through when retried. SendMsg and
// SendFile share the flip.
bool FakeSocket::Busy() {
  if (!faults_.busy) return false;
  refuseNext_ = !refuseNext_;
  return !refuseNext_;
}

std::size_t FakeSocket::Limit(std::size_t want) const {
  return faults_.maxSend == 0 ? want : std::min(want, faults_.maxSend);
}

ssize_t FakeSocket::Recv(iovec* iov, std::size_t count) {
  if (failed_ || read_ >= faults_.resetAt) {
    failed_ = true;
    errno = ECONNRESET;
    return -1;
  }
  // With holdOpen the peer is silent but still there (EAGAIN); without it the stream has ended
  // (0).
  if (read_ >= input_.size()) {
    if (!faults_.holdOpen) return 0;
    errno = EAGAIN;
    return -1;
  }
  if (faults_.recvBusy) {
    readBusy_ = !readBusy_;
    if (readBusy_) {
      errno = EAGAIN;
      return -1;
    }
  }
  // The checks above leave read_ below both bounds, so the subtraction cannot wrap.
  std::size_t room = std::min(input_.size(), faults_.resetAt) - read_;
  if (faults_.maxRecv != 0) room = std::min(room, faults_.maxRecv);
  // The ends are offsets into the whole input, and no read crosses one: with ends 3 and 8 and
  // read_ at 3, at most 5 bytes are given.
  for (std::size_t end : faults_.pieces) {
    if (end > read_) room = std::min(room, end - read_);
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < count && room > 0; ++i) {
    const std::size_t take = std::min(iov[i].iov_len, room);
    std::memcpy(iov[i].iov_base, input_.data() + read_, take);
    read_ += take;
    n += take;
    room -= take;
  }
  return static_cast<ssize_t>(n);
}

boost::system::error_code FakeSocket::Wait(bool write) {
  ++waits_;
  // Only a held-open, used-up input times out; an EAGAIN from the busy faults is gone at the next
  // try, so that wait succeeds at once.
  if (!write && faults_.holdOpen && read_ >= input_.size()) {
    ++stalls_;
    return boost::asio::error::timed_out;
  }
  return {};
}

ssize_t FakeSocket::SendMsg(iovec* iov, std::size_t count, int) {
  if (failed_ || closed_ != Closed::kNo) {
    ++sendsAfterFailure_;
    errno = failed_ ? ECONNRESET : EBADF;
    return -1;
  }
  if (Busy()) {
    errno = EAGAIN;
    return -1;
  }
  std::size_t room = Limit(static_cast<std::size_t>(-1));
  // With sendOk 5, a message of 8 bytes is taken as 5 and the next call fails. Only ECONNRESET
  // sets failed_, which ends reads and SendFile too.
  if (faults_.sendErr != 0) {
    if (sentByMsg_ >= faults_.sendOk) {
      failed_ = faults_.sendErr == ECONNRESET;
      errno = faults_.sendErr;
      return -1;
    }
    room = std::min(room, faults_.sendOk - sentByMsg_);
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < count && room > 0; ++i) {
    const std::size_t take = std::min(iov[i].iov_len, room);
    sent_.append(static_cast<const char*>(iov[i].iov_base), take);
    n += take;
    room -= take;
  }
  sentByMsg_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t FakeSocket::SendFile(int fd, off_t* offset, std::size_t count) {
  if (failed_ || closed_ != Closed::kNo) {
    ++sendsAfterFailure_;
    errno = failed_ ? ECONNRESET : EBADF;
    return -1;
  }
  if (Busy()) {
    errno = EAGAIN;
    return -1;
  }
  std::size_t want = Limit(count);
  // Counted apart from SendMsg's bytes, and failed_ stays unset, so SendMsg can still carry on
  // after this error.
  if (faults_.sendFileErr != 0) {
    if (sentByFile_ >= faults_.sendFileOk) {
      errno = faults_.sendFileErr;
      return -1;
    }
    want = std::min(want, faults_.sendFileOk - sentByFile_);
  }
  std::string buf(want, '\0');
  base::ReadRangeResult got = base::ReadRange(fd, static_cast<std::uint64_t>(*offset), buf);
  if (got.err != 0) {
    errno = got.err;
    return -1;
  }
  sent_.append(buf.data(), got.n);
  sentByFile_ += got.n;
  *offset += static_cast<off_t>(got.n);
  return static_cast<ssize_t>(got.n);
}

ssize_t FakeConnStream::TryRecv(void* data, std::size_t size) {
  iovec iov{data, size};
  return sock_.Recv(&iov, 1);
}

bool FakeConnStream::HasInput() {
  return !sock_.failed_ && sock_.read_ < std::min(sock_.input_.size(), sock_.faults_.resetAt);
}

// Posted, so that InputReady never runs inside the WaitInput or Cancel that caused it.
void FakeConnStream::Tell(std::shared_ptr<InputWaiter> waiter, boost::system::error_code ec) {
  boost::asio::post(ex_, [waiter = std::move(waiter), ec] { waiter->InputReady(ec); });
}

void FakeConnStream::WaitInput(bool, std::shared_ptr<InputWaiter> waiter) {
  // An idle connection's wait for readiness, as the loop makes it, counts
  // as one too.
  if (IsOpen()) ++sock_.waits_;
  if (!IsOpen()) {
    Tell(std::move(waiter), boost::asio::error::operation_aborted);
  } else if (sock_.read_ < sock_.input_.size() || !sock_.faults_.holdOpen) {
    Tell(std::move(waiter), {});
  } else {
    sock_.waiter_ = std::move(waiter);
  }
}

// The move empties waiter_, so a second Cancel tells nobody.
void FakeConnStream::Cancel() {
  if (sock_.waiter_) Tell(std::move(sock_.waiter_), boost::asio::error::operation_aborted);
}

void FakeConnStream::Close() {
  sock_.closed_ = FakeSocket::Closed::kAtOnce;
  Cancel();
}

void FakeConnStream::CloseLingering() {
  sock_.closed_ = FakeSocket::Closed::kLingering;
  Cancel();
}

}  // namespace httpd::testutil
