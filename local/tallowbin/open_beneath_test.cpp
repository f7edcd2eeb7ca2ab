/*
 * Runs one set of directory lookups through both resolutions, so that openat2 and the
 * element-by-element walk must open the same directory or give the same errno. For each test the
 * fixture builds a fresh tree of directories and symbolic links and holds its base open, and the
 * tests look paths up beneath that descriptor. On a kernel without openat2 both runs end up in the
 * walk.
 */
#include "tallowbin/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/temp_dir.h"

namespace tallowbin {
namespace {

namespace stdfs = std::filesystem;

class OpenBeneathTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    stdfs::create_directories(top_ + "/base/a/b/x");
    stdfs::create_directories(top_ + "/out");
    ::close(::open((top_ + "/base/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // A link's target is resolved from the directory that holds the link: "../a/b" in base/a goes
    // up to base and down again to base/a/b.
    link("b", "a/in");
    link("../a/b", "a/up");
    link("up", "a/chain");
    link("../file", "a/tofile");
    link(top_ + "/base/a", "abs");
    link("../out", "escape");
    link("../../out", "a/deep-escape");
    // From base/a this goes down to b, then up three times to a, base and the directory above, so
    // only the third ".." leaves the base. The walk refuses it there, with no directories left in
    // its chain.
    link("b/../../../out", "a/climb-out");
    link("nowhere", "dangling");
    link("loop2", "loop1");
    link("loop1", "loop2");
    base_.Reset(::open((top_ + "/base").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base_);
  }

  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (top_ + "/base/" + rel).c_str()), 0) << rel;
  }
  // Device and inode together identify a directory, whichever links led to it.
  static bool sameFile(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  }

  httpd::testutil::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string top_ = tmp_.Path();
  UniqueFd base_;
};

TEST_P(OpenBeneathTest, OpensDirectoriesBeneathAndFollowsLinksThatStay) {
  struct Case {
    const char* what;
    std::string rel, opens;
  };
  const std::vector<Case> cases = {
      {"the base itself", "", "base"},
      {"the base as .", ".", "base"},
      {"a plain path", "a/b", "base/a/b"},
      {"a link beside", "a/in", "base/a/b"},
      {"a link that climbs and stays", "a/up", "base/a/b"},
      {"a link to a link", "a/chain", "base/a/b"},
      {"elements after a link", "a/up/x", "base/a/b/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd;
    ASSERT_EQ(OpenDirBeneath(base_.Get(), c.rel, fd, GetParam()), 0);
    EXPECT_TRUE(sameFile(fd.Get(), top_ + "/" + c.opens));
  }
}

TEST_P(OpenBeneathTest, RefusesWhatLeadsOutsideOrNamesNoDirectory) {
  struct Case {
    const char* what;
    std::string rel;
    int want;
  };
  const std::vector<Case> cases = {
      {"an absolute link, even into the base", "abs", EXDEV},
      {"a relative link out", "escape", EXDEV},
      {"below a link out", "escape/x", EXDEV},
      {"a link that climbs out", "a/deep-escape", EXDEV},
      {"a link that climbs out after going down", "a/climb-out", EXDEV},
      {"a dangling link", "dangling", ENOENT},
      {"a loop of links", "loop1", ELOOP},
      {"a file", "file", ENOTDIR},
      {"a link to a file", "a/tofile", ENOTDIR},
      {"a missing directory", "nosuch/x", ENOENT},
      {"a NUL byte", std::string("a\0b", 3), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd;
    int err = OpenDirBeneath(base_.Get(), c.rel, fd, GetParam());
    EXPECT_EQ(err, c.want) << std::strerror(err);
    // A refused lookup must leave the caller's descriptor empty, even when some directories on the
    // way were opened.
    EXPECT_FALSE(fd);
  }
}

// A drop box: a directory that may be written and searched but not read.
TEST_P(OpenBeneathTest, OpensAnUnreadableDirectoryForUseAsADirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads anything; run as another user to test";
  // Mode 0311 leaves the owner write and search but no read, so opening for reading gives EACCES
  // and the lookup has to settle for an O_PATH descriptor.
  ASSERT_EQ(::chmod((top_ + "/base/a/b").c_str(), 0311), 0);
  UniqueFd fd;
  int err = OpenDirBeneath(base_.Get(), "a/in", fd, GetParam());
  ::chmod((top_ + "/base/a/b").c_str(), 0755);
  // Checked only once the mode is back at 0755: a failed assertion leaves the test at once, and
  // the unreadable directory would hinder removing the tree.
  ASSERT_EQ(err, 0) << std::strerror(err);
  EXPECT_TRUE(sameFile(fd.Get(), top_ + "/base/a/b"));
}

INSTANTIATE_TEST_SUITE_P(Resolutions, OpenBeneathTest,
                         ::testing::Values(Resolution::kKernel, Resolution::kWalk),
                         [](const auto& info) {
                           return info.param == Resolution::kKernel ? "Kernel" : "Walk";
                         });

}  // namespace
}  // namespace tallowbin
