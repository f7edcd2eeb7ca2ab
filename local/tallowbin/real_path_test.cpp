/*
 * Pins down how URL paths map onto the file system and which requests count as directory pages.
 * The mapping cases are pure text and touch no files, while the isDir cases build small trees in a
 * temporary directory and ask about paths in them. Requests are made by hand without a memo, so
 * each isDir call examines the tree afresh unless a test attaches one.
 */
#include "tallowbin/real_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "httpd/core/request_memo.h"
#include "httpd/testing/temp_dir.h"

namespace tallowbin {
namespace {

// The URL path is cleaned as if rooted, and then joined to the root. In "/a/../../x" the first
// ".." cancels "a" and the second has nothing left to cancel, which gives "public/x". A ".." in
// the root itself is kept, as "../up" shows.
TEST(ToRealPath, MapsUnderTheRoot) {
  struct Case {
    std::string_view root, path, want;
  } cases[] = {
      {"./public", "/", "public"},
      {"./public", "", "public"},
      {"./public", "/music/", "public/music"},
      {"./public", "/a b/c.txt", "public/a b/c.txt"},
      {"./public", "/../x", "public/x"},
      {"./public", "/a/../../x", "public/x"},
      {"./public", "a//b/./c", "public/a/b/c"},
      {"", "/music", "music"},
      {"", "/", "."},
      {".", "/music", "music"},
      {".", "/", "."},
      {"/srv/www/", "/a b/c.txt", "/srv/www/a b/c.txt"},
      {"/srv/www/", "/../../etc/passwd", "/srv/www/etc/passwd"},
      {"/", "/x", "/x"},
      {"../up", "/x/..", "../up"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toRealPath(c.path, RootDir(std::string(c.root))), c.want)
        << "root " << c.root << " path " << c.path;
  }
}

httpd::Request requestFor(std::string path) {
  httpd::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

TEST(IsDir, TellsDirectoryPages) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("plain"));
  ASSERT_TRUE(root.MakeDir("indexed"));
  ASSERT_TRUE(root.WriteFile("indexed/index.html", "hi"));
  ASSERT_TRUE(root.MakeDir("dirindex"));
  ASSERT_TRUE(root.MakeDir("dirindex/index.html"));
  ASSERT_TRUE(root.MakeDir("dangling"));
  // Examining this index follows the link and fails, which counts as having no index page, so the
  // directory is still a page.
  ASSERT_TRUE(root.Symlink("nowhere", "dangling/index.html"));
  ASSERT_TRUE(root.MakeDir("fifoindex"));
  ASSERT_EQ(::mkfifo(root.Abs("fifoindex/index.html").c_str(), 0644), 0);
  ASSERT_TRUE(root.MakeDir("linkindex"));
  // A relative link resolves from the directory that holds it, so this one reaches
  // indexed/index.html, a regular file, and linkindex is no page.
  ASSERT_TRUE(root.Symlink("../indexed/index.html", "linkindex/index.html"));
  ASSERT_TRUE(root.WriteFile("file.txt", "x"));
  ASSERT_TRUE(root.Symlink("plain", "linkdir"));
  ASSERT_TRUE(root.Symlink("file.txt", "linkfile"));
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/", true},
      // Without the slash the file server redirects to the page.
      {"/plain", false},
      {"/plain/", true},
      {"/plain/../plain/", true},
      {"", false},
      {"/indexed/", false},
      // Only a regular file (or a link to one) is an index page, as the file
      // server has it: a directory or a FIFO named index.html leaves the page.
      {"/dirindex/", true},
      {"/dirindex/index.html/", true},
      {"/fifoindex/", true},
      {"/linkindex/", false},
      {"/dirindex/index.html", false},
      {"/dangling/", true},
      {"/file.txt", false},
      {"/file.txt/", false},
      {"/missing/", false},
      {"/linkdir", false},
      {"/linkdir/", true},
      {"/linkfile", false},
  };
  const RootDir dir(root.Path());
  for (const Case& c : cases) EXPECT_EQ(isDir(requestFor(c.path), dir), c.want) << c.path;
}

// The layers of one request agree on whether it is a page, even when the
// tree changes while it is served; a request without a memo asks each time.
TEST(IsDir, OneAnswerPerRequest) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  const RootDir dir(root.Path());
  httpd::RequestMemo memo;
  httpd::Request served = requestFor("/music/");
  served.memo = &memo;
  const httpd::Request byHand = requestFor("/music/");
  ASSERT_TRUE(isDir(served, dir));
  ASSERT_TRUE(isDir(byHand, dir));
  // The new index page turns the right answer from true to false. The request with a memo must
  // keep its first answer, while the one without sees the change.
  ASSERT_TRUE(root.WriteFile("music/index.html", "hi"));
  EXPECT_TRUE(isDir(served, dir));
  EXPECT_FALSE(isDir(byHand, dir));
  memo.Clear();  // the next request on the connection
  EXPECT_FALSE(isDir(served, dir));
}

TEST(IsDir, UnsearchableDirectoryIsAPage) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop root";
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("locked"));
  ASSERT_TRUE(root.WriteFile("locked/index.html", "hidden"));
  // Mode 0600 lacks the search bit: the directory itself can still be examined through its parent,
  // but its index.html cannot. That failure counts as no index page, though the file exists.
  ASSERT_EQ(::chmod(root.Abs("locked").c_str(), 0600), 0);
  EXPECT_TRUE(isDir(requestFor("/locked/"), RootDir(root.Path())));
}

TEST(IsDir, RelativeRootFollowsTheWorkingDirectory) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process, so the three answers are stored and the
  // old directory is restored before they are checked. With root "" or "." the path "/music/" maps
  // to "music", which resolves against the directory entered here.
  ASSERT_EQ(::chdir(root.Path().c_str()), 0);
  bool empty = isDir(requestFor("/music/"), RootDir(""));
  bool dot = isDir(requestFor("/music/"), RootDir("."));
  bool missing = isDir(requestFor("/music/"), RootDir("./nosuch"));
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(dot);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tallowbin
