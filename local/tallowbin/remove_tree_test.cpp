/*
 * Exercises RemoveTree on real trees: nested and very deep ones, links, single files, missing
 * names and entries that permissions protect. The fixture opens the temporary directory and passes
 * that descriptor with a relative name, while the full path serves as the text shown in errors.
 * The tests then check what is gone, what survived and how the first failure is worded.
 */
#include "tallowbin/remove_tree.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "httpd/testing/temp_dir.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {
namespace {

namespace stdfs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.Ok()); }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void file(const std::string& rel) { std::ofstream(path(rel)) << rel; }
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
  // remove removes the entry rel of the test's directory.
  base::Error remove(const std::string& rel) const {
    UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return RemoveTree(dir.Get(), rel, path(rel));
  }
  // symlink_status examines a link itself, so a dangling link still counts as present; following
  // it would report the link as gone too early.
  bool present(const std::string& rel) const {
    return stdfs::exists(stdfs::symlink_status(path(rel)));
  }

  httpd::testutil::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const std::string dir_ = tmp_.Path();
};

TEST_F(RemoveTreeTest, RemovesANestedTree) {
  mkdir("t");
  mkdir("t/a b");
  mkdir("t/a b/deep");
  mkdir("t/empty");
  file("t/top.txt");
  file("t/a b/x:%?#.txt");
  file("t/a b/deep/y");
  ASSERT_EQ(::symlink("top.txt", path("t/a b/link").c_str()), 0);
  file("keep");
  EXPECT_FALSE(remove("t"));
  EXPECT_FALSE(present("t"));
  EXPECT_TRUE(present("keep"));
}

TEST_F(RemoveTreeTest, LinksAreRemovedNotFollowed) {
  mkdir("outside");
  file("outside/precious");
  mkdir("t");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("t/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("t/dangling").c_str()), 0);
  EXPECT_FALSE(remove("t"));
  EXPECT_FALSE(present("t"));
  EXPECT_TRUE(present("outside/precious"));

  // A link given as the path itself goes, and what it names stays.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("top-link").c_str()), 0);
  EXPECT_FALSE(remove("top-link"));
  EXPECT_FALSE(present("top-link"));
  EXPECT_TRUE(present("outside/precious"));
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("top-dangling").c_str()), 0);
  EXPECT_FALSE(remove("top-dangling"));
  EXPECT_FALSE(present("top-dangling"));
}

TEST_F(RemoveTreeTest, RemovesAFile) {
  file("f");
  EXPECT_FALSE(remove("f"));
  EXPECT_FALSE(present("f"));
}

TEST_F(RemoveTreeTest, MissingPathIsAnError) {
  auto err = remove("nosuch");
  ASSERT_TRUE(err);
  // The top entry is first tried with a plain unlinkat, whatever its type. ENOENT does not suggest
  // a directory, so the error is recorded at once under that operation.
  EXPECT_EQ(err.Text(), "unlinkat " + path("nosuch") + ": no such file or directory");
}

// Far deeper than the descriptors the process may hold, and than a stack of
// calls would go comfortably.
TEST_F(RemoveTreeTest, RemovesATreeDeeperThanTheDescriptorLimit) {
  constexpr int kDepth = 5000;
  mkdir("t");
  UniqueFd fd(::open(path("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The tree is built relative to descriptors because a path of 5000 "/d" parts takes 10000 bytes,
  // more than Linux accepts in one call.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd.Get(), "d", 0755), 0);
    // A file and a link beside each directory, so that every level has more to do.
    ::close(::openat(fd.Get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_EQ(::symlinkat("..", fd.Get(), "up"), 0);
    fd.Reset(::openat(fd.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
  }
  fd.Reset();
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit few = old;
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards. The 64
  // descriptors suffice because the remover closes levels more than 16 above the deepest and finds
  // them again through "..".
  few.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto err = remove("t");
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(err) << err.Text().substr(0, 300);
  EXPECT_FALSE(present("t"));
}

TEST_F(RemoveTreeTest, GoesOnPastAnUnremovableEntryAndReportsTheFirstFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything; run as another user to test";
  mkdir("t");
  mkdir("t/locked");
  file("t/locked/f");
  mkdir("t/other");
  file("t/other/g");
  file("t/h");
  // Without write permission on the directory, unlinking f fails with EACCES, which might also
  // mean a directory. Opening f as one then fails with ENOTDIR, so the original unlinkat error is
  // reported. Removing locked and t fails later as they are not empty, but the first error is
  // kept.
  ASSERT_EQ(::chmod(path("t/locked").c_str(), 0555), 0);
  auto err = remove("t");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unlinkat " + path("t/locked/f") + ": permission denied");
  EXPECT_TRUE(present("t/locked/f"));
  EXPECT_FALSE(present("t/other"));
  EXPECT_FALSE(present("t/h"));
}

// An error deep down names the top and the entry, not every level between.
TEST_F(RemoveTreeTest, ShortensThePathOfAnEntryItCannotRemoveDeepDown) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything; run as another user to test";
  // Each level adds 201 bytes to the path, so 100 levels come to 20100, far over the 4096 at which
  // the middle is left out.
  const std::string name(200, 'd');
  mkdir("t");
  UniqueFd fd(::open(path("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(::mkdirat(fd.Get(), name.c_str(), 0755), 0);
    fd.Reset(::openat(fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
  }
  ::close(::openat(fd.Get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_EQ(::fchmod(fd.Get(), 0555), 0);
  auto err = remove("t");
  ::fchmod(fd.Get(), 0755);
  ASSERT_TRUE(err);
  const std::string& text = err.Text();
  // "/f" takes 2 bytes and 20 levels add 4020, making 4022; a 21st would pass 4096, so the cut
  // falls there. The extra 200 leave room for the top path, the dots and the words around them.
  EXPECT_LT(text.size(), 4096u + 200u);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
  // top entry, the cut, then a whole directory name.
  EXPECT_EQ(text.rfind("unlinkat " + path("t") + "/.../" + name + "/", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("/" + name + "/f: permission denied")) << text;
}

}  // namespace
}  // namespace tallowbin
