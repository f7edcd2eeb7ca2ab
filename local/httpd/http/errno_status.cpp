/*
 * Maps an errno value to an HTTP status in a single switch, where cases with the same answer share
 * one return and unlisted values, 0 included, give 500.
 */
#include "httpd/http/errno_status.h"

#include <cerrno>

namespace httpd {

int ErrnoStatus(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENAMETOOLONG:
    case ENXIO:
      return 404;
    case EACCES:
    case EPERM:
    case ELOOP:
      return 403;
    case EEXIST:
    case EISDIR:
    case ENOTEMPTY:
      return 409;
    case EFBIG:
      return 413;
    case ENOSPC:
    case EDQUOT:
      return 507;
    case ENOBUFS:
      return 503;
    default:
      return 500;
  }
}

}  // namespace httpd
