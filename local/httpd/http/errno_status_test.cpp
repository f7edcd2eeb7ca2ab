/*
 * Checks ErrnoStatus against a table that covers each listed errno, plus a last row of values, 0
 * among them, that must reach the default.
 */
#include "httpd/http/errno_status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace httpd {
namespace {

TEST(ErrnoStatus, OneStatusPerKindOfFailure) {
  struct Case {
    int err;
    int status;
  } cases[] = {
      {ENOENT, 404},    {ENOTDIR, 404}, {ESTALE, 404}, {ENAMETOOLONG, 404}, {ENXIO, 404},
      {EACCES, 403},    {EPERM, 403},   {ELOOP, 403},  {EEXIST, 409},       {EISDIR, 409},
      {ENOTEMPTY, 409}, {EFBIG, 413},   {ENOSPC, 507}, {EDQUOT, 507},       {ENOBUFS, 503},
      {EIO, 500},       {EBUSY, 500},   {EXDEV, 500},  {EAGAIN, 500},       {0, 500},
  };
  // Rows have no name, so a failure prints the errno number.
  for (const Case& c : cases) EXPECT_EQ(ErrnoStatus(c.err), c.status) << c.err;
}

}  // namespace
}  // namespace httpd
