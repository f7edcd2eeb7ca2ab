#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "httpd/core/header_map.h"

namespace httpd {

struct WriteResult {
  std::size_t n = 0;  // bytes taken
  base::Error err;
};

// ResponseWriter is a request's output. The first Write sends status 200 (unless
// WriteHeader came first) with the header map as it stands then; later header
// changes do not reach the client. A second WriteHeader is ignored. When the
// map holds no Content-Type at the first Write, one is detected from those bytes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual HeaderMap& Header() = 0;
  virtual void WriteHeader(int statusCode) = 0;
  virtual WriteResult Write(std::string_view b) = 0;

  // WriteFile sends `length` bytes of the open file `fd` from `offset`. A writer
  // on a socket may send them without copying (sendfile); this default reads the
  // file and passes the bytes to Write, which is what wrapping writers want.
  virtual WriteResult WriteFile(int fd, std::uint64_t offset, std::uint64_t length);

  // BodyDropped tells whether body bytes written from now on are dropped
  // unsent: so for the answer to a HEAD once its head is settled. A writer
  // that makes body bytes (compressing, reading a file) may then stop
  // making them and report them taken. A wrapping writer asks the one it wraps.
  virtual bool BodyDropped() const { return false; }
  // ExpectBody tells that at least n more body bytes are to come, so that a
  // writer that frames the body by its length may settle the framing now,
  // without them. A wrapping writer passes it on as what it will write.
  virtual void ExpectBody(std::uint64_t n) { (void)n; }
  // Abort tells that the body cannot be completed (a streamed archive whose
  // file failed half-way): the connection is to end without ending the body,
  // so that the client sees it cut short rather than whole. A wrapping writer
  // passes it on.
  virtual void Abort() {}
};

}  // namespace httpd
