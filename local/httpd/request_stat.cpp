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
  if (memo == nullptr) {
    const std::string p(path);
    return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
  }
  // The memo's string is kept from request to request: no allocation here.
  memo->path.assign(path);
  const int err = ::stat(memo->path.c_str(), &st) == 0 ? 0 : errno;
  memo->valid = true;
  memo->err = err;
  memo->st = st;
  return err;
}

}  // namespace httpd
