// A file changed under a running server is served as it is now, at once: on
// a local file system, where the server keeps what it learnt of a file until
// the kernel says it changed, and on a FUSE mount, where no such word comes
// for changes made beneath it and every request must look afresh.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "httpd/testing/bindfs_mount.h"
#include "httpd/testing/child_process.h"
#include "httpd/testing/test_client.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;

// KeepAlive sends its requests on one connection, so that they are served
// by one loop and meet what that loop keeps.
class KeepAlive {
 public:
  explicit KeepAlive(std::uint16_t port) { ok_ = !client_.Connect(port); }
  // Body is the answer's status and body for target.
  std::string Body(const std::string& target) {
    if (!ok_) return "no connection";
    Response r;
    if (base::Error err = client_.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", r)) {
      ok_ = false;
      return err.Text();
    }
    return std::to_string(r.status) + " " + r.body;
  }

 private:
  TestClient client_;
  bool ok_ = false;
};

// SetTimes gives path the times of like, so that a stat of size and times
// cannot tell the change.
bool SetTimes(const std::string& path, const struct stat& like) {
  const struct timespec times[2] = {like.st_atim, like.st_mtim};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// ExpectServedFresh serves dir/f.txt (dir as the server sees it under its
// root), changes it through tree, the directory it lies in, in each way, and
// expects each change in the very next answer.
void ExpectServedFresh(std::uint16_t port, const TempDir& tree, const std::string& sub) {
  const std::string f = tree.Abs(sub + "/f.txt");
  struct Step {
    const char* name;
    std::function<bool(const struct stat&)> change;
    std::string want;
  } steps[] = {
      {"rewritten in place, same size and times",
       [&](const struct stat& old) {
         const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
         const bool ok = fd >= 0 && ::pwrite(fd, "two", 3, 0) == 3;
         if (fd >= 0) ::close(fd);
         return ok && SetTimes(f, old);
       },
       "200 two"},
      {"replaced: a new file renamed over it, same size and times",
       [&](const struct stat& old) {
         const std::string tmp = tree.Abs(sub + "/.f.tmp");
         return tree.WriteFile(sub + "/.f.tmp", "333") && SetTimes(tmp, old) &&
                ::rename(tmp.c_str(), f.c_str()) == 0;
       },
       "200 333"},
      {"renamed over by another file of the tree",
       [&](const struct stat&) {
         return tree.WriteFile("other.txt", "four") &&
                ::rename(tree.Abs("other.txt").c_str(), f.c_str()) == 0;
       },
       "200 four"},
      {"deleted", [&](const struct stat&) { return ::unlink(f.c_str()) == 0; }, "404 "},
  };
  ASSERT_TRUE(tree.WriteFile(sub + "/f.txt", "one"));
  KeepAlive c(port);
  const std::string target = "/dir/f.txt";
  ASSERT_EQ(c.Body(target), "200 one");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Asked again, so that whatever the loop keeps of it is kept by now.
    ASSERT_TRUE(c.Body(target).starts_with("200 "));
    struct stat old;
    ASSERT_EQ(::stat(f.c_str(), &old), 0);
    ASSERT_TRUE(s.change(old));
    EXPECT_TRUE(c.Body(target).starts_with(s.want)) << c.Body(target);
  }
}

class FreshFilesTest : public ServerTest {};

TEST_F(FreshFilesTest, LocalFileChangesAreServedAtOnce) {
  ASSERT_TRUE(Root().MakeDir("dir"));
  ExpectServedFresh(Port(), Root(), "dir");
}

// bindfs mirrors a directory through FUSE; changes made in the directory
// itself reach the mount with no notification on it.
TEST(FreshFilesOnFuse, ChangesBeneathTheMountAreServedAtOnce) {
  if (std::string why = httpd::testutil::WhyNoFuseMount(); !why.empty())
    HTTPD_TESTUTIL_CANNOT_RUN(why);
  TempDir work;
  ASSERT_TRUE(work.Ok());
  ASSERT_TRUE(work.MakeDir("src"));
  ASSERT_TRUE(work.MakeDir("src/dir"));
  ASSERT_TRUE(work.MakeDir("mnt"));
  const std::string mnt = work.Abs("mnt");
  httpd::testutil::BindfsMount mount(mnt, work.Path());
  ASSERT_EQ(mount.Mount(work.Abs("src")), 0) << mount.Log();

  Process server;
  const std::uint16_t port = FreePort();
  const std::string p = std::to_string(port);
  ASSERT_FALSE(server.Start({.args = {"-p", p, "-d", mnt}}));
  ASSERT_FALSE(server.WaitForStderr("on HTTP port: " + p + "\n"));
  ASSERT_FALSE(server.WaitListening(port));
  ExpectServedFresh(port, work, "src/dir");
  // The deletion and renames left the source tree: the mount stays as it was.
  struct stat st;
  EXPECT_EQ(::stat((mnt + "/dir").c_str(), &st), 0);
}

}  // namespace
}  // namespace tallowbin::e2e
