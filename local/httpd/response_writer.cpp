/*
 * Sends a file range through Write in pieces of at most 64 KiB, stopping at the first error, with
 * n counting what Write took until then.
 */
#include "httpd/response_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace httpd {

WriteResult ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> buf(std::min<std::uint64_t>(length, 64 * 1024));
  WriteResult total;
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      total.err = base::Error(std::strerror(errno));
      return total;
    }
    // The file ended before length bytes were read; without this check the loop would never
    // finish.
    if (got == 0) {
      total.err = base::Error("unexpected end of file");
      return total;
    }
    WriteResult w = Write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    total.n += w.n;
    if (w.err) {
      total.err = w.err;
      return total;
    }
    // Advance by what was read, not by want, as pread may return less.
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return total;
}

}  // namespace httpd
