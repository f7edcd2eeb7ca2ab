#include "httpd/request_stat.h"

#include <cerrno>
#include <string>

#include "httpd/request_memo.h"

namespace httpd {

int StatForRequest(const Request& r, std::string_view path, struct stat& st) {
  RequestMemo::Stat* memo = r.memo != nullptr ? &r.memo->stat : nullptr;
  if (memo != nullptr && memo->valid && memo->path == path) {
    st = memo->st;
    return memo->err;
  }
  std::string p(path);
  const int err = ::stat(p.c_str(), &st) == 0 ? 0 : errno;
  if (memo != nullptr) {
    memo->valid = true;
    memo->path = std::move(p);
    memo->err = err;
    memo->st = st;
  }
  return err;
}

}  // namespace httpd
