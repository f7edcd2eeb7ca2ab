#include "httpd/static/file_meta_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "httpd/testing/temp_dir.h"

namespace httpd {
namespace {

using testutil::TempDir;

// Served is what the cache answers for path: the stat's errno, and the bytes
// as a request would send them (through the cache when it keeps them).
struct Served {
  int err = 0;
  std::string body;
  mode_t mode = 0;
};

Served Serve(FileMetaCache& cache, const std::string& path) {
  Served out;
  struct stat st;
  out.err = cache.Stat(path, st);
  if (out.err != 0) return out;
  out.mode = st.st_mode & 07777;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  if (const std::string* kept = cache.Body(path, st, fd)) {
    out.body = *kept;
  } else {
    out.body = testutil::ReadFile(path);
  }
  ::close(fd);
  return out;
}

// SetTimes gives path the times of like: a change that a stat of size and
// modification time would not tell.
void SetTimes(const std::string& path, const struct stat& like) {
  const struct timespec times[2] = {like.st_atim, like.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each change, made once the file's stat and bytes are kept, is seen by the
// very next lookup, however little it shows in a stat.
TEST(FileMetaCache, EveryChangeIsSeenAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const struct stat&)> change;
    Served want;
  } cases[] = {
      {"rewritten in place, same size and times",
       [](const TempDir& d, const struct stat& old) {
         const int fd = ::open(d.Abs("dir/f.txt").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "NEW1", 4, 0), 4);
         ::close(fd);
         SetTimes(d.Abs("dir/f.txt"), old);
       },
       {0, "NEW1", 0644}},
      {"replaced by a new file renamed over it",
       [](const TempDir& d, const struct stat& old) {
         ASSERT_TRUE(d.WriteFile("dir/.tmp", "NEW2"));
         SetTimes(d.Abs("dir/.tmp"), old);
         ASSERT_EQ(::rename(d.Abs("dir/.tmp").c_str(), d.Abs("dir/f.txt").c_str()), 0);
       },
       {0, "NEW2", 0644}},
      {"another file of the tree renamed over it",
       [](const TempDir& d, const struct stat&) {
         ASSERT_TRUE(d.WriteFile("other.txt", "NEW3"));
         ASSERT_EQ(::rename(d.Abs("other.txt").c_str(), d.Abs("dir/f.txt").c_str()), 0);
       },
       {0, "NEW3", 0644}},
      {"deleted",
       [](const TempDir& d, const struct stat&) {
         ASSERT_EQ(::unlink(d.Abs("dir/f.txt").c_str()), 0);
       },
       {ENOENT, "", 0}},
      {"deleted and made again",
       [](const TempDir& d, const struct stat&) {
         ASSERT_EQ(::unlink(d.Abs("dir/f.txt").c_str()), 0);
         ASSERT_TRUE(d.WriteFile("dir/f.txt", "NEW5"));
       },
       {0, "NEW5", 0644}},
      {"its mode changed",
       [](const TempDir& d, const struct stat&) {
         ASSERT_EQ(::chmod(d.Abs("dir/f.txt").c_str(), 0600), 0);
       },
       {0, "OLD0", 0600}},
      {"its directory replaced",
       [](const TempDir& d, const struct stat&) {
         ASSERT_TRUE(d.MakeDir("dir2"));
         ASSERT_TRUE(d.WriteFile("dir2/f.txt", "NEW7"));
         ASSERT_EQ(::rename(d.Abs("dir").c_str(), d.Abs("gone").c_str()), 0);
         ASSERT_EQ(::rename(d.Abs("dir2").c_str(), d.Abs("dir").c_str()), 0);
       },
       {0, "NEW7", 0644}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ASSERT_TRUE(d.Ok());
    ASSERT_TRUE(d.MakeDir("dir"));
    ASSERT_TRUE(d.WriteFile("dir/f.txt", "OLD0"));
    ASSERT_EQ(::chmod(d.Abs("dir/f.txt").c_str(), 0644), 0);
    FileMetaCache cache;
    const std::string path = d.Abs("dir/f.txt");
    Served first = Serve(cache, path);
    ASSERT_EQ(first.body, "OLD0");
    ASSERT_EQ(cache.Size(), 1u) << "kept, or the test proves nothing";
    ASSERT_EQ(Serve(cache, path).body, "OLD0");
    struct stat old;
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    c.change(d, old);
    const Served now = Serve(cache, path);
    EXPECT_EQ(now.err, c.want.err);
    EXPECT_EQ(now.body, c.want.body);
    if (c.want.err == 0) {
      EXPECT_EQ(now.mode, c.want.mode);
    }
    // Dropped with its entry: a directory is watched only while it is hot.
    if (cache.Size() == 0) {
      EXPECT_EQ(cache.Watches(), 0u);
    }
  }
}

// What notifications cannot vouch for is stat'ed every time.
TEST(FileMetaCache, KeepsOnlyWhatNotificationsVouchFor) {
  TempDir d;
  ASSERT_TRUE(d.Ok());
  ASSERT_TRUE(d.MakeDir("real"));
  ASSERT_TRUE(d.WriteFile("real/f.txt", "x"));
  ASSERT_TRUE(d.WriteFile("two.txt", "x"));
  ASSERT_EQ(::link(d.Abs("two.txt").c_str(), d.Abs("real/link.txt").c_str()), 0);
  ASSERT_TRUE(d.Symlink("real", "via"));
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"a second link elsewhere", d.Abs("two.txt")},
      {"through a symbolic link", d.Abs("via/f.txt")},
      {"a directory", d.Abs("real")},
      {"missing", d.Abs("real/none")},
      {"a dot in the path", d.Abs("real/./f.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMetaCache cache;
    struct stat st;
    cache.Stat(c.path, st);
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(cache.Watches(), 0u);
  }
}

// Entries unused for a while go with their watches; bytes of a file larger
// than kSmallFile are never kept.
TEST(FileMetaCache, SweepsIdleEntriesAndKeepsOnlySmallBodies) {
  TempDir d;
  ASSERT_TRUE(d.Ok());
  ASSERT_TRUE(d.WriteFile("big.bin", std::string(FileMetaCache::kSmallFile + 1, 'b')));
  FileMetaCache cache;
  const std::string path = d.Abs("big.bin");
  struct stat st;
  ASSERT_EQ(cache.Stat(path, st), 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cache.Body(path, st, fd), nullptr);
  ::close(fd);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_GT(cache.Watches(), 0u);
  // sleep_for goes on after a signal (the queue's SIGIO, for what others do
  // in the directories watched), where usleep would end early.
  std::this_thread::sleep_for(FileMetaCache::kIdle + std::chrono::milliseconds(50));
  cache.Sweep();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Watches(), 0u);
}

}  // namespace
}  // namespace httpd
