/*
 * Copies a range of an open file through one bounded buffer, alternating ReadRange and the virtual
 * Write until the range is used up or either fails.
 */
#include "httpd/core/response_writer.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/errno_text.h"
#include "base/read_range.h"

namespace httpd {

WriteResult ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> buf(std::min<std::uint64_t>(length, 64 * 1024));
  WriteResult total;
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    base::ReadRangeResult got = base::ReadRange(fd, offset, std::span(buf.data(), want));
    if (got.err != 0) {
      total.err = base::Error(base::ErrnoText(got.err));
      return total;
    }
    // The file ended before length bytes came, for instance because it was truncated meanwhile.
    if (got.n == 0) {
      total.err = base::Error("unexpected end of file");
      return total;
    }
    WriteResult w = Write(std::string_view(buf.data(), got.n));
    // Counted before the error check, so n includes what a failing Write took.
    total.n += w.n;
    if (w.err) {
      total.err = w.err;
      return total;
    }
    offset += got.n;
    length -= got.n;
  }
  return total;
}

}  // namespace httpd
