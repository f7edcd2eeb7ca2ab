/*
 * Checks ErrnoText's lower-case first letter and its fallback to the number for unknown codes.
 */
#include "base/errno_text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(base::ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(base::ErrnoText(99999), "errno 99999");
}

}  // namespace
