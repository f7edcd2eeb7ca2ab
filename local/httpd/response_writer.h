#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "httpd/header_map.h"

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
};

}  // namespace httpd
