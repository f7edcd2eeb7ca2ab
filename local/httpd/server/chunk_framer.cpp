/*
 * Builds the iovec list for one send, with fileOpen_ carrying an unfinished file chunk from one
 * Frame to the next.
 */
#include "httpd/server/chunk_framer.h"

#include <charconv>

namespace httpd {
namespace {

iovec Iov(const void* data, std::size_t n) { return iovec{const_cast<void*>(data), n}; }

// SizeLine writes n in hexadecimal and CRLF to out, which has room for both.
iovec SizeLine(char* out, std::uint64_t n) {
  // 64 bits take at most 16 hex digits, so with CRLF the line fits in 24 bytes; 255 gives "ff" and
  // CRLF.
  char* p = std::to_chars(out, out + 20, n, 16).ptr;
  *p++ = '\r';
  *p++ = '\n';
  return Iov(out, static_cast<std::size_t>(p - out));
}

}  // namespace

int ChunkFramer::Frame(iovec* iov, std::string_view a, std::string_view b, std::uint64_t fileBytes,
                       bool last) {
  int n = 0;
  if (fileOpen_) iov[n++] = Iov("\r\n", 2);
  fileOpen_ = fileBytes > 0;
  // An empty chunk must be skipped: its size line would be zero, which ends the body.
  if (const std::size_t size = a.size() + b.size(); size > 0) {
    iov[n++] = SizeLine(dataSize_, size);
    iov[n++] = Iov(a.data(), a.size());
    iov[n++] = Iov(b.data(), b.size());
    iov[n++] = Iov("\r\n", 2);
  }
  if (fileBytes > 0) iov[n++] = SizeLine(fileSize_, fileBytes);
  if (last) iov[n++] = Iov("0\r\n\r\n", 5);
  return n;
}

}  // namespace httpd
