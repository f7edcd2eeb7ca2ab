/*
 * Turns an errno into an HTTP status, with 500 for whatever is unlisted.
 */
#include "httpd/errno_status.h"

#include <cerrno>

namespace httpd {

int ErrnoStatus(int err) {
  switch (err) {
    case ENAMETOOLONG:
      return 400;
    case ENOENT:
    case ENOTDIR:
    // A stale file handle counts as a missing file.
    case ESTALE:
      return 404;
    case EACCES:
    case EPERM:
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
    default:
      return 500;
  }
}

}  // namespace httpd
