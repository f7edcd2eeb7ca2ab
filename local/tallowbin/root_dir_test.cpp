#include "tallowbin/root_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "httpd/testing/temp_dir.h"

namespace tallowbin {
namespace {

bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The root's descriptor is kept, but never outlives what the root's path names.
TEST(RootDirTest, FollowsTheRootWhenItIsReplacedOrChanged) {
  httpd::testutil::TempDir top;
  ASSERT_TRUE(top.Ok());
  ASSERT_TRUE(top.MakeDir("root"));
  ASSERT_TRUE(top.MakeDir("root/music"));
  const RootDir root(top.Abs("root"));
  UniqueFd fd;
  ASSERT_EQ(OpenUnderRoot("/music", fd, root), 0);
  EXPECT_TRUE(sameFile(fd.Get(), top.Abs("root/music")));

  // Replaced by another directory of the same name, as a deployment might.
  std::filesystem::rename(top.Abs("root"), top.Abs("old"));
  ASSERT_TRUE(top.MakeDir("root"));
  EXPECT_EQ(OpenUnderRoot("/music", fd, root), ENOENT);
  ASSERT_TRUE(top.MakeDir("root/music"));
  ASSERT_EQ(OpenUnderRoot("/music", fd, root), 0);
  EXPECT_TRUE(sameFile(fd.Get(), top.Abs("root/music")));

  // Each root keeps a descriptor of its own.
  const RootDir old(top.Abs("old"));
  ASSERT_EQ(OpenUnderRoot("/", fd, old), 0);
  EXPECT_TRUE(sameFile(fd.Get(), top.Abs("old")));
  ASSERT_EQ(OpenUnderRoot("/music", fd, root), 0);
  EXPECT_TRUE(sameFile(fd.Get(), top.Abs("root/music")));

  std::filesystem::remove_all(top.Abs("old"));
  EXPECT_EQ(OpenUnderRoot("/music", fd, old), ENOENT);
}

TEST(RootDirTest, NamesAPathThatLeadsOutside) {
  EXPECT_EQ(BeneathError("open", "public/out/a", EXDEV).Text(),
            "open public/out/a: leads outside the served directory");
  EXPECT_EQ(BeneathError("lstat", "public/a", ENOENT).Text(),
            "lstat public/a: no such file or directory");
}

}  // namespace
}  // namespace tallowbin
