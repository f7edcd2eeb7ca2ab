/*
 * Runs del directly on a small served tree with a sibling directory outside it, and checks both
 * the answer and what is left on disk. SetUp builds files, directories and links that stay inside,
 * climb or lead out; the tables then go through expectRemoved, which wants a redirect and the
 * entry gone, or expectFails, which wants an error and an unchanged tree. The last two tests take
 * write permission away and expect a removal that is only partly done.
 */
#include "tallowbin/del.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/http/response_recorder.h"
#include "httpd/testing/piece_body_reader.h"
#include "tallowbin/served_root_test_util.h"

namespace tallowbin {
namespace {

class DelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Mkdir("root/music/sub/deeper");
    root_.Write("root/music/song.mp3", "la");
    root_.Write("root/music/sub/deeper/f", "f");
    root_.Mkdir("root/a?b");
    root_.Write("root/a?b/c", "c");
    root_.Mkdir("outside/deep/er");
    root_.Write("outside/precious", "p");
    root_.Write("outside/deep/er/f", "f");
    ASSERT_EQ(::symlink("nowhere", root_.Path("root/dangling").c_str()), 0);
    ASSERT_EQ(::symlink(root_.Path("outside").c_str(), root_.Path("root/out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", root_.Path("root/rel-out").c_str()), 0);
    // A relative target is resolved from the directory that holds the link: from root/music/sub,
    // "../.." is root, so this one names root/a?b and stays inside, while rel-out above leaves.
    ASSERT_EQ(::symlink("../../a?b", root_.Path("root/music/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink("sub/deeper", root_.Path("root/music/inside").c_str()), 0);
    ASSERT_EQ(::symlink(root_.Path("root/music").c_str(), root_.Path("root/abs-in").c_str()), 0);
  }

  OperationFailure run(const std::string& path, httpd::ResponseRecorder& rec) {
    httpd::PieceBodyReader body("");
    httpd::Request r;
    r.method = "GET";
    r.path = path;
    r.body = &body;
    return del(rec, r, root_.Dir());
  }

  // A delete of path that removes gone and redirects to location.
  struct Removal {
    // path is the URL path with its /__delete__ element, while gone is a name in the fixture's
    // tree and so starts with root/.
    const char* what;
    std::string path, gone, location;
  };
  void expectRemoved(const Removal& c) {
    SCOPED_TRACE(c.what);
    httpd::ResponseRecorder rec;
    auto err = run(c.path, rec);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rec.Status(), 303);
    EXPECT_EQ(rec.SentHeader().Get("Location"), c.location);
    EXPECT_FALSE(root_.Has(c.gone));
  }

  // A delete of path that fails with the status and text want and changes
  // nothing. The text names the URL path, never the root's own.
  struct Failure {
    const char* what;
    std::string path;
    int status;
    std::string want;
  };
  void expectFails(const Failure& c) {
    SCOPED_TRACE(c.what);
    // Comparing the tree before and after catches an entry removed in spite of the right status
    // and text.
    const auto before = root_.Snapshot("");
    httpd::ResponseRecorder rec;
    auto err = run(c.path, rec);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Status(), c.status);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(err.Text().find(root_.Root()), std::string::npos);
    EXPECT_FALSE(rec.HeaderSent());
    EXPECT_EQ(root_.Snapshot(""), before);
  }

  testing::ServedRoot root_;
};

TEST_F(DelTest, RemovesTheEntryAndRedirectsToItsDirectory) {
  // The cases share one tree and run in this order, so /music comes last: removing it earlier
  // would take away the entries of the first two cases.
  const std::vector<Removal> cases = {
      {"a file", "/music/song.mp3/__delete__", "root/music/song.mp3", "/music/"},
      {"a directory tree", "/music/sub/__delete__", "root/music/sub", "/music/"},
      {"a dangling link", "/dangling/__delete__", "root/dangling", "/"},
      {"a link to a directory outside, not what it names", "/out/__delete__", "root/out", "/"},
      {"a file in an awkwardly named directory", "/a?b/c/__delete__", "root/a?b/c", "/a%3Fb/"},
      {"a top directory", "/music/__delete__", "root/music", "/"},
  };
  for (const Removal& c : cases) expectRemoved(c);
  EXPECT_EQ(root_.Read("outside/precious"), "p");
  EXPECT_TRUE(root_.Has("root/"));
}

TEST_F(DelTest, FollowsLinksOnTheWayThatStayInTheRoot) {
  // The entry is found through the link but the redirect keeps the URL's spelling: /music/inside/f
  // removes root/music/sub/deeper/f and goes back to /music/inside/.
  const std::vector<Removal> cases = {
      {"a link beside the target", "/music/inside/f/__delete__", "root/music/sub/deeper/f",
       "/music/inside/"},
      {"a link that climbs and stays", "/music/sub/up/c/__delete__", "root/a?b/c",
       "/music/sub/up/"},
  };
  for (const Removal& c : cases) expectRemoved(c);
  // Only the last element is removed, so links passed on the way stay.
  EXPECT_TRUE(root_.Has("root/music/inside"));
  EXPECT_TRUE(root_.Has("root/music/sub/up"));
}

TEST_F(DelTest, PathsThatLeadOutsideTheRootRemoveNothing) {
  const std::string outside = ": leads outside the served directory";
  const std::vector<Failure> cases = {
      {"a file through a link out", "/out/precious/__delete__", 403,
       "lstat /out/precious" + outside},
      {"a tree through a link out", "/out/deep/__delete__", 403, "lstat /out/deep" + outside},
      {"deep in a tree through a link out", "/out/deep/er/f/__delete__", 403,
       "lstat /out/deep/er/f" + outside},
      {"through a relative link out", "/rel-out/precious/__delete__", 403,
       "lstat /rel-out/precious" + outside},
      // The kernel's resolution beneath a directory refuses every absolute link.
      {"through an absolute link, even into the root", "/abs-in/song.mp3/__delete__", 403,
       "lstat /abs-in/song.mp3" + outside},
  };
  for (const Failure& c : cases) expectFails(c);
}

TEST_F(DelTest, FailuresRemoveNothing) {
  // With a trailing slash the last element is empty, so __delete__ itself becomes the entry and
  // its parent song.mp3 is no directory. Climbing stops at the root: /../outside means /outside
  // within it, which is missing although a sibling of that name exists.
  const std::vector<Failure> cases = {
      {"missing entry", "/nosuch/__delete__", 404, "lstat /nosuch: no such file or directory"},
      {"trailing slash", "/music/song.mp3/__delete__/", 404,
       "lstat /music/song.mp3/__delete__: not a directory"},
      {"the root", "/__delete__", 403, "refusing to delete the root directory"},
      {"the root by climbing", "/../../__delete__", 403, "refusing to delete the root directory"},
      {"a sibling of the root by climbing", "/../outside/__delete__", 404,
       "lstat /outside: no such file or directory"},
  };
  for (const Failure& c : cases) expectFails(c);
}

TEST_F(DelTest, ReportsTheFirstEntryItCannotRemove) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything; run as another user to test";
  // Unlinking needs write permission on the holding directory, so f cannot go, nor can the
  // directories above it, which are then not empty.
  ASSERT_EQ(::chmod(root_.Path("root/music/sub/deeper").c_str(), 0555), 0);
  httpd::ResponseRecorder rec;
  auto err = run("/music/__delete__", rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Status(), 403);
  EXPECT_EQ(err.Text(), "unlinkat /music/sub/deeper/f: permission denied");
  EXPECT_FALSE(rec.HeaderSent());
  // A failure does not bring back what else was removed: song.mp3 is gone although the answer is
  // 403.
  EXPECT_FALSE(root_.Has("root/music/song.mp3"));
  EXPECT_TRUE(root_.Has("root/music/sub/deeper/f"));
}

// The root's own entry cannot be unlinked here, but everything inside it can.
TEST_F(DelTest, EmptiesATargetItCannotRemove) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything; run as another user to test";
  // Without write permission on the root the entry music must stay, but music itself is still
  // writable. The mode is restored before the assertions on the result, which could otherwise
  // return with the root still read-only.
  ASSERT_EQ(::chmod(root_.Root().c_str(), 0555), 0);
  httpd::ResponseRecorder rec;
  auto err = run("/music/__delete__", rec);
  ::chmod(root_.Root().c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Status(), 403);
  EXPECT_EQ(err.Text(), "unlinkat /music: permission denied");
  EXPECT_FALSE(rec.HeaderSent());
  EXPECT_TRUE(root_.Has("root/music/"));
  EXPECT_FALSE(root_.Has("root/music/song.mp3"));
  EXPECT_FALSE(root_.Has("root/music/sub"));
}

}  // namespace
}  // namespace tallowbin
