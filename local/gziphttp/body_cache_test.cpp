/*
 * Checks the cache by itself with made-up keys, then SettledKey against hand-set times and a
 * hand-set clock, and last the whole path through GZipResponseWriter with real files. The last two
 * tests serve files by way of the process-wide SharedBodyCache and look into it with keyOf, which
 * builds a key as the writer does. They depend on real time, since a file has no key until its
 * times are a second old. served unzips each response, so plain contents are compared.
 */
#include "gziphttp/body_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "gziphttp/gunzip_test_util.h"
#include "gziphttp/gzip_response_writer.h"
#include "gziphttp/sample_bodies_test_util.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/bindfs_mount.h"
#include "httpd/testing/child_process.h"
#include "httpd/testing/temp_dir.h"

namespace gziphttp {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::shared_ptr<const CompressedBody> bodyOf(std::size_t n, char c = 'x') {
  auto b = std::make_shared<CompressedBody>();
  b->member.assign(n, c);
  return b;
}

BodyKey key(std::uint64_t ino) { return BodyKey{1, ino, 100, 5, 5}; }

TEST(BodyCache, DropsTheLeastRecentlyUsedToStayInBounds) {
  BodyCache cache(64 * 1024);
  for (std::uint64_t i = 1; i <= 3; ++i) cache.Put(key(i), bodyOf(7000));
  ASSERT_NE(cache.Find(key(1)), nullptr);  // now the most recent
  std::shared_ptr<const CompressedBody> kept = cache.Find(key(2));
  // A body costs at least 7000 + 256 = 7256 bytes, so at most nine fit in 65536. The two Finds
  // left the order 2, 1, 3, and nine more Puts push all three out, 3 first.
  for (std::uint64_t i = 4; i <= 12; ++i) cache.Put(key(i), bodyOf(7000));
  EXPECT_LE(cache.Held(), 64u * 1024);
  EXPECT_EQ(cache.Find(key(2)), nullptr);
  EXPECT_EQ(cache.Find(key(3)), nullptr);
  EXPECT_NE(cache.Find(key(12)), nullptr);
  // What was handed out outlives its entry.
  EXPECT_EQ(kept->member, std::string(7000, 'x'));
}

TEST(BodyCache, KeepsNoBodyOverAnEighthAndReplacesTheSameKey) {
  BodyCache cache(64 * 1024);
  // An eighth of 64 KiB is 8192, so 9000 bytes are turned away before anything is counted.
  cache.Put(key(1), bodyOf(9000));
  EXPECT_EQ(cache.Find(key(1)), nullptr);
  EXPECT_EQ(cache.Held(), 0u);
  cache.Put(key(2), bodyOf(10, 'a'));
  cache.Put(key(2), bodyOf(10, 'b'));
  EXPECT_EQ(cache.Find(key(2))->member, std::string(10, 'b'));
}

TEST(SettledKey, EveryFieldCountsAndFreshFilesHaveNone) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_dev = 3;
  st.st_ino = 4;
  st.st_size = 100;
  st.st_mtim = {10, 1};
  st.st_ctim = {10, 2};
  const std::int64_t now = 20 * kSecond;
  const std::optional<BodyKey> base = SettledKey(st, now);
  ASSERT_TRUE(base);
  struct Case {
    const char* what;
    void (*change)(struct stat&);
  } cases[] = {
      {"device", [](struct stat& s) { s.st_dev = 5; }},
      {"inode", [](struct stat& s) { s.st_ino = 5; }},
      {"size", [](struct stat& s) { s.st_size = 101; }},
      {"mtime by a nanosecond", [](struct stat& s) { s.st_mtim.tv_nsec = 2; }},
      {"ctime by a nanosecond", [](struct stat& s) { s.st_ctim.tv_nsec = 3; }},
  };
  // The changed times stay near 10 s, well settled at 20 s, so each case compares two real keys
  // and does not pass merely because one is missing.
  for (const Case& c : cases) {
    struct stat other = st;
    c.change(other);
    EXPECT_NE(SettledKey(other, now), base) << c.what;
  }
  struct stat fresh = st;
  fresh.st_ctim = {20, 0};  // changed just now: a write in the same tick would keep this time
  // The clock reads 20.5 s and the change time 20 s, half a second short of settled, although the
  // modification time is long past.
  EXPECT_FALSE(SettledKey(fresh, now + kSecond / 2));
  EXPECT_FALSE(SettledKey(st, 9 * kSecond)) << "times ahead of the clock";
  struct stat dir = st;
  dir.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(SettledKey(dir, now));
}

// served is the body a gzip client gets for the whole of the file at path.
std::string served(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  struct stat st;
  ::fstat(fd, &st);
  httpd::ResponseRecorder rec;
  GZipResponseWriter gw = New(rec);
  // With no type set the writer has to sniff one. On a cache hit it sniffs the stored head, so the
  // check below covers that path too.
  gw.Header().Del("Content-Type");
  EXPECT_FALSE(gw.WriteFile(fd, 0, static_cast<std::uint64_t>(st.st_size)).err);
  EXPECT_FALSE(gw.Close());
  ::close(fd);
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  std::string out;
  base::Error err = testutil::Gunzip(rec.Body(), out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

std::optional<BodyKey> keyOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return SettledKey(st, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// A failed ASSERT returns from this helper alone, and the calling test goes on. The change time
// can't be set here; the call itself moves it to the present.
void setTimes(const std::string& path, const struct stat& from) {
  const struct timespec times[2] = {from.st_atim, from.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file changed in any way is served as it is now, never as it was cached:
// rewritten in place at the same size with its modification time put back,
// and replaced by another of the same size and times.
TEST(GZipResponseWriterCache, AChangedFileIsNeverAnsweredFromTheCache) {
  httpd::testutil::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string path = dir.Abs("notes.txt");
  const std::string first = testutil::TextBytes(100000);
  std::string second = first;
  // One byte differs and the size does not, the same edit that pwrite makes in place further down.
  second[50000] = '#';
  ASSERT_TRUE(dir.WriteFile("notes.txt", first));
  ASSERT_TRUE(dir.WriteFile("other.txt", second));
  struct stat was;
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  setTimes(dir.Abs("other.txt"), was);
  // Until its times are a second old a file is not cached.
  EXPECT_EQ(served(path), first);
  // The clock is made up so that a key exists to look for: even a change time of x.999 s is over a
  // second before x + 2 s. Without that, SettledKey would give none and there would be nothing to
  // dereference.
  EXPECT_EQ(SharedBodyCache().Find(*SettledKey(was, was.st_ctim.tv_sec * kSecond + 2 * kSecond)),
            nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  EXPECT_EQ(served(path), first);
  std::optional<BodyKey> k = keyOf(path);
  ASSERT_TRUE(k);
  ASSERT_NE(SharedBodyCache().Find(*k), nullptr) << "a settled file is cached";
  EXPECT_EQ(served(path), first) << "from the cache";

  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#", 1, 50000), 1);
    ::close(fd);
  }
  // Puts back the modification time that pwrite moved, which leaves the change time as the one
  // field of the key that differs.
  setTimes(path, was);
  struct stat now;
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  // Makes sure the disguise worked; otherwise a different size or modification time could explain
  // the result.
  ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  ASSERT_EQ(now.st_size, was.st_size);
  EXPECT_EQ(served(path), second) << "rewritten in place, same size and mtime";

  ASSERT_TRUE(dir.WriteFile("notes.txt", first));
  setTimes(path, was);
  EXPECT_EQ(served(path), first) << "rewritten back";
  ASSERT_EQ(std::rename(dir.Abs("other.txt").c_str(), path.c_str()), 0);
  // The renamed file brings its own inode, so its key can't match the one cached for the old file,
  // whatever its times say.
  EXPECT_EQ(served(path), second) << "replaced by another file of the same size and mtime";
}

// Through FUSE (bindfs here) a file's times are whatever the file system
// says, and a change beneath it need not show in them: nothing there is cached.
TEST(GZipResponseWriterCache, NothingOnAFuseMountIsCached) {
  if (std::string why = httpd::testutil::WhyNoFuseMount(); !why.empty())
    HTTPD_TESTUTIL_CANNOT_RUN(why);
  httpd::testutil::TempDir work;
  ASSERT_TRUE(work.Ok());
  ASSERT_TRUE(work.MakeDir("src"));
  ASSERT_TRUE(work.MakeDir("mnt"));
  const std::string mnt = work.Abs("mnt");
  const std::string body = testutil::TextBytes(50000);
  ASSERT_TRUE(work.WriteFile("src/notes.txt", body));
  httpd::testutil::BindfsMount mount(mnt, work.Path());
  ASSERT_EQ(mount.Mount(work.Abs("src")), 0) << mount.Log();
  // Waiting past the settling second rules out fresh times as the reason for not caching.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  const std::string path = mnt + "/notes.txt";
  EXPECT_EQ(served(path), body);
  std::optional<BodyKey> k = keyOf(path);
  // A key exists here, so the empty lookup below shows that the writer turned the file down for
  // its kind of file system.
  ASSERT_TRUE(k) << "settled, as far as its times tell";
  EXPECT_EQ(SharedBodyCache().Find(*k), nullptr);
}

}  // namespace
}  // namespace gziphttp
