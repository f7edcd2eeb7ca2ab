#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string_view>

namespace httpd {

// ChunkFramer frames a body in HTTP/1.1 chunks (RFC 9112, section 7.1): a
// chunk is its size in hexadecimal, CRLF, its bytes and CRLF; a chunk of size
// zero and a blank line end the body. The bytes of a chunk may be in memory or
// follow as a file range that the caller sends itself.
class ChunkFramer {
 public:
  // kMaxIovecs is the most that one Frame adds.
  static constexpr int kMaxIovecs = 8;

  // Frame puts in iov, and counts, the pieces that send: a chunk of a and b
  // (either may be empty), then the size line of a file chunk of fileBytes
  // (when not 0) whose bytes the caller sends next, then, when last, the end
  // of the body. A file chunk's closing CRLF goes out with the next Frame.
  // The pieces point into a, b and this framer until sent.
  int Frame(iovec* iov, std::string_view a, std::string_view b, std::uint64_t fileBytes, bool last);

 private:
  char dataSize_[24];
  char fileSize_[24];
  bool fileOpen_ = false;  // a file chunk still needs its closing CRLF
};

}  // namespace httpd
