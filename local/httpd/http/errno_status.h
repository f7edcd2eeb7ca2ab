#pragma once

namespace httpd {

// ErrnoStatus is the status that answers a failed system call, by its errno:
// the one table for every handler that meets the file system (the file
// server, uploads, deletes).
//
//   ENOENT, ENOTDIR, ESTALE  404  missing (a stale handle: another machine
//                                 deleted or replaced the file)
//   ENAMETOOLONG             404  a path too long to name anything
//   ENXIO                    404  a socket, or a device that is not there
//   EACCES, EPERM            403  not permitted, or refused
//   ELOOP                    403  a link loop
//   EEXIST, EISDIR           409  the name is taken (by a directory)
//   ENOTEMPTY                409  a directory being removed was added to
//   EFBIG                    413  the body exceeds a limit on a file's size
//   ENOSPC, EDQUOT           507  no room left
//   ENOBUFS                  503  the server's buffers for it are full: later
//   anything else            500  the server's own trouble
int ErrnoStatus(int err);

}  // namespace httpd
