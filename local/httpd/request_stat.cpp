#include "httpd/request_stat.h"

#include <cerrno>
#include <cstdint>
#include <string>

namespace httpd {

int StatForRequest(const Request& r, std::string_view path, struct stat& st) {
  struct Memo {
    std::uint64_t serial = 0;
    std::string path;
    int err = 0;
    struct stat st {};
  };
  // One per thread: a request is served on one thread, and a request of
  // another connection in between only replaces it.
  thread_local Memo memo;
  if (r.serial != 0 && memo.serial == r.serial && memo.path == path) {
    st = memo.st;
    return memo.err;
  }
  std::string p(path);
  const int err = ::stat(p.c_str(), &st) == 0 ? 0 : errno;
  memo.serial = r.serial;
  memo.path = std::move(p);
  memo.err = err;
  memo.st = st;
  return err;
}

}  // namespace httpd
