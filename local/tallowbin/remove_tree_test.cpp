#include "tallowbin/remove_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tallowbin {
namespace {

namespace stdfs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/remove_tree_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& e : stdfs::recursive_directory_iterator(dir_))
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
    stdfs::remove_all(dir_);
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void file(const std::string& rel) { std::ofstream(path(rel)) << rel; }
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
  bool present(const std::string& rel) const {
    return stdfs::exists(stdfs::symlink_status(path(rel)));
  }

  std::string dir_;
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
  EXPECT_FALSE(RemoveTree(path("t")));
  EXPECT_FALSE(present("t"));
  EXPECT_TRUE(present("keep"));
}

TEST_F(RemoveTreeTest, LinksAreRemovedNotFollowed) {
  mkdir("outside");
  file("outside/precious");
  mkdir("t");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("t/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("t/dangling").c_str()), 0);
  EXPECT_FALSE(RemoveTree(path("t")));
  EXPECT_FALSE(present("t"));
  EXPECT_TRUE(present("outside/precious"));

  // A link given as the path itself goes, and what it names stays.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("top-link").c_str()), 0);
  EXPECT_FALSE(RemoveTree(path("top-link")));
  EXPECT_FALSE(present("top-link"));
  EXPECT_TRUE(present("outside/precious"));
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("top-dangling").c_str()), 0);
  EXPECT_FALSE(RemoveTree(path("top-dangling")));
  EXPECT_FALSE(present("top-dangling"));
}

TEST_F(RemoveTreeTest, RemovesAFile) {
  file("f");
  EXPECT_FALSE(RemoveTree(path("f")));
  EXPECT_FALSE(present("f"));
}

TEST_F(RemoveTreeTest, MissingPathIsAnError) {
  auto err = RemoveTree(path("nosuch"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unlinkat " + path("nosuch") + ": no such file or directory");
}

TEST_F(RemoveTreeTest, GoesOnPastAnUnremovableEntryAndReportsTheFirstFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything; run as another user to test";
  mkdir("t");
  mkdir("t/locked");
  file("t/locked/f");
  mkdir("t/other");
  file("t/other/g");
  file("t/h");
  ASSERT_EQ(::chmod(path("t/locked").c_str(), 0555), 0);
  auto err = RemoveTree(path("t"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unlinkat " + path("t/locked/f") + ": permission denied");
  EXPECT_TRUE(present("t/locked/f"));
  EXPECT_FALSE(present("t/other"));
  EXPECT_FALSE(present("t/h"));
}

}  // namespace
}  // namespace tallowbin
