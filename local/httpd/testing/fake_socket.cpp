#include "httpd/testing/fake_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "base/read_range.h"

namespace httpd::testutil {

bool FakeSocket::Busy() {
  if (!faults_.busy) return false;
  refuseNext_ = !refuseNext_;
  return !refuseNext_;
}

std::size_t FakeSocket::Limit(std::size_t want) const {
  return faults_.maxSend == 0 ? want : std::min(want, faults_.maxSend);
}

ssize_t FakeSocket::Recv(iovec* iov, std::size_t count) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count && read_ < input_.size(); ++i) {
    const std::size_t take = std::min(iov[i].iov_len, input_.size() - read_);
    std::memcpy(iov[i].iov_base, input_.data() + read_, take);
    read_ += take;
    n += take;
  }
  return static_cast<ssize_t>(n);
}

ssize_t FakeSocket::SendMsg(iovec* iov, std::size_t count, int) {
  if (Busy()) {
    errno = EAGAIN;
    return -1;
  }
  std::size_t room = Limit(static_cast<std::size_t>(-1));
  if (faults_.sendErr != 0) {
    if (sentByMsg_ >= faults_.sendOk) {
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
  if (Busy()) {
    errno = EAGAIN;
    return -1;
  }
  std::size_t want = Limit(count);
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

}  // namespace httpd::testutil
