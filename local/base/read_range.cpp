/*
 * Reads descriptors through short reads and signals: ReadRange works at absolute offsets and
 * leaves the descriptor's position alone, while ReadAll starts at that position and moves it.
 */
#include "base/read_range.h"

#include <unistd.h>

#include <cerrno>

namespace base {

ReadRangeResult ReadRange(int fd, std::uint64_t offset, std::span<char> buf) {
  ReadRangeResult r;
  while (r.n < buf.size()) {
    const ssize_t got =
        ::pread(fd, buf.data() + r.n, buf.size() - r.n, static_cast<off_t>(offset + r.n));
    if (got < 0) {
      if (errno == EINTR) continue;
      // r.n still counts the bytes placed before the failure, so n and err can both be nonzero.
      r.err = errno;
      return r;
    }
    if (got == 0) break;
    r.n += static_cast<std::size_t>(got);
  }
  return r;
}

int ReadAll(int fd, std::string& out) {
  constexpr std::size_t kStep = 1 << 16;
  for (;;) {
    const std::size_t had = out.size();
    out.resize(had + kStep);
    const ssize_t got = ::read(fd, out.data() + had, kStep);
    // Trims the unused part of the step, after a failed read too, so out holds only bytes that
    // were read.
    out.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) continue;
    if (got == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace base
