/*
 * Exercises the descriptor cache with real files in a temporary directory made for each fixture
 * test, and the file system classification with literal f_type numbers. Changed files are
 * simulated by handing Find an altered or foreign stat record, so the files themselves stay as
 * they were. Whether a descriptor was closed is asked of the kernel by its raw number, which tells
 * the cache's reference from the test's own.
 */
#include "httpd/static/open_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace httpd {
namespace {

// F_GETFD fails on a closed number. The kernel reuses numbers, so ask before anything else opens a
// file, or a closed descriptor can look open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class OpenFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/open-file-cache-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be a writable array and is
    // copied only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports trouble there instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Open creates the file name and opens it as the file server does.
  std::shared_ptr<SharedFd> Open(const std::string& name, struct stat& st) {
    const std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::make_shared<SharedFd>(fd);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(OpenFileCacheTest, HandsOutADescriptorOnlyForTheSameUnchangedFile) {
  OpenFileCache cache;
  struct stat st;
  auto fd = Open("a", st);
  cache.Keep(Path("a"), fd, st);
  EXPECT_EQ(cache.Find(Path("a"), st), fd);
  EXPECT_EQ(cache.Find(Path("b"), st), nullptr);

  struct stat changed = st;
  // Only the mode differs here: device, inode, owner and ctime still match, so this one field must
  // be enough for a mismatch.
  changed.st_mode = st.st_mode & ~S_IRUSR;
  EXPECT_EQ(cache.Find(Path("a"), changed), nullptr);
  EXPECT_EQ(cache.Size(), 0u) << "a mismatch drops the entry";

  // The mismatch above erased the entry, so it has to be kept again before the next case.
  cache.Keep(Path("a"), fd, st);
  struct stat other;
  auto fd2 = Open("other", other);
  EXPECT_EQ(cache.Find(Path("a"), other), nullptr) << "another inode under the name";
}

TEST_F(OpenFileCacheTest, ADescriptorInUseOutlivesItsEntry) {
  OpenFileCache cache;
  struct stat st;
  std::shared_ptr<SharedFd> inUse = Open("a", st);
  const int raw = inUse->Get();
  cache.Keep(Path("a"), inUse, st);

  // Dropped by a clear, by eviction when full, or by a sweep: the holder
  // still reads through it, and it closes when the holder lets go.
  cache.Clear();
  EXPECT_TRUE(IsOpen(raw));
  cache.Keep(Path("a"), inUse, st);
  // With a capacity of 16, "a" and f0 to f14 fill the cache, and keeping f15 evicts "a". Should
  // clock readings tie, min_element picks the first entry, which is still "a".
  for (std::size_t i = 0; i < OpenFileCache::kCapacity; ++i) {
    struct stat s2;
    cache.Keep(Path("f" + std::to_string(i)), Open("f" + std::to_string(i), s2), s2);
  }
  EXPECT_EQ(cache.Size(), OpenFileCache::kCapacity);
  EXPECT_EQ(cache.Find(Path("a"), st), nullptr) << "the least recently used entry was evicted";
  EXPECT_TRUE(IsOpen(raw));
  inUse.reset();
  EXPECT_FALSE(IsOpen(raw));
}

TEST_F(OpenFileCacheTest, SweepClosesWhatWasNotUsedForASecond) {
  OpenFileCache cache;
  struct stat st;
  auto kept = Open("a", st);
  const int raw = kept->Get();
  // Moving the pointer leaves the cache as sole holder. A copy held here would keep the descriptor
  // open after the sweep and fail the last check.
  cache.Keep(Path("a"), std::move(kept), st);
  cache.Sweep();
  EXPECT_EQ(cache.Size(), 1u);
  // Idle time runs from Keep, since Sweep and Size don't refresh it: 1050 ms is past the 1000 ms
  // limit.
  std::this_thread::sleep_for(OpenFileCache::kIdle + std::chrono::milliseconds(50));
  cache.Sweep();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(IsOpen(raw));
}

TEST(OnSharedFileSystem, KnowsNetworkAndLocalFileSystems) {
  struct Case {
    long fType;
    bool shared;
  } cases[] = {
      {0x65735546, true},                     // FUSE (GlusterFS, CephFS through ceph-fuse, sshfs)
      {0x6969, true},                         // NFS
      {0x00c36400, true},                     // Ceph
      {static_cast<long>(0xff534d42), true},  // CIFS, a negative long on some ABIs
      {0xef53, false},                        // ext4
      {0x58465342, false},                    // XFS
      {0x01021994, false},                    // tmpfs
      {0x9123683e, false},                    // Btrfs
  };
  for (const Case& c : cases)
    EXPECT_EQ(OnSharedFileSystem(c.fType), c.shared) << std::hex << c.fType;
}

TEST(KindOfFileSystem, TellsTheKernelsFromLocalAndShared) {
  struct Case {
    long fType;
    FileSystemKind kind;
  } cases[] = {
      {0xef53, FileSystemKind::kLocal},       // ext4
      {0x01021994, FileSystemKind::kLocal},   // tmpfs
      {0x65735546, FileSystemKind::kShared},  // FUSE
      {0x6969, FileSystemKind::kShared},      // NFS
      {0x9fa0, FileSystemKind::kKernel},      // procfs
      {0x62656572, FileSystemKind::kKernel},  // sysfs
      {0x63677270, FileSystemKind::kKernel},  // cgroup2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindOfFileSystem(c.fType), c.kind) << std::hex << c.fType;
  }
}

TEST_F(OpenFileCacheTest, MayKeepAsksOncePerDeviceUntilTheSweep) {
  OpenFileCache cache;
  struct stat st;
  auto fd = Open("a", st);
  EXPECT_TRUE(cache.MayKeep(fd->Get(), st.st_dev)) << "a local temporary directory";
  // The answer is remembered for the device: no descriptor is looked at again.
  EXPECT_TRUE(cache.MayKeep(-1, st.st_dev));
  cache.Sweep();
  // The sweep emptied the remembered verdicts, so fstatfs now really runs on -1, fails, and the
  // device counts as shared.
  EXPECT_FALSE(cache.MayKeep(-1, st.st_dev))
      << "asked anew, and an unknown file system is not trusted";
}

}  // namespace
}  // namespace httpd
