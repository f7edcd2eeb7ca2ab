/*
 * Runs ReadRange against a ten-byte temporary file, and against descriptors that cannot be read at
 * an offset, to pin down its counts and errno values.
 */
#include "base/read_range.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class ReadRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the final name over the X's, so this must be a writable array.
    char name[] = "/tmp/read_range_test_XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    ::unlink(name);
    // Each digit equals its own offset, which makes the expected slices easy to read. The write
    // leaves the position at 10, yet reads at 3 succeed because pread ignores it.
    const std::string data = "0123456789";
    ASSERT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void TearDown() override { ::close(fd_); }

  int fd_ = -1;
};

TEST_F(ReadRangeTest, FillsFromOffsetAndStopsAtTheEnd) {
  std::string buf(4, '\0');
  base::ReadRangeResult r = base::ReadRange(fd_, 3, buf);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(buf, "3456");

  // Two bytes remain from offset 8. The other two in buf are left over from the previous call,
  // hence the substr below.
  r = base::ReadRange(fd_, 8, buf);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(buf.substr(0, 2), "89");

  EXPECT_EQ(base::ReadRange(fd_, 10, buf).n, 0u);
}

TEST_F(ReadRangeTest, GivesTheErrno) {
  std::string buf(4, '\0');
  EXPECT_EQ(base::ReadRange(-1, 0, buf).err, EBADF);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(base::ReadRange(pipeFds[0], 0, buf).err, ESPIPE);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
