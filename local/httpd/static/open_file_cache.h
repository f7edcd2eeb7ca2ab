#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httpd {

// FileSystemKind is what the file system of a file means for serving it.
enum class FileSystemKind {
  kLocal,   // this machine's own, on disk or in memory
  kShared,  // other machines change it too (network, cluster, FUSE)
  kKernel,  // the kernel's interfaces (procfs, sysfs, ...): no files of a tree
};

// KindOfFileSystem tells the kind of fType, a statfs f_type.
FileSystemKind KindOfFileSystem(long fType);

// SharedFd is an open descriptor that closes when its last holder lets go.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  ~SharedFd();
  int Get() const { return fd_; }

 private:
  int fd_;
};

// OpenFileCache keeps the descriptors of the regular files one thread served
// last, so that serving one again costs a stat of its path instead of an open,
// an fstat and a close. A kept descriptor is handed out only while a stat of
// the path taken just now shows the same file (device and inode) unchanged in
// owner, mode and status-change time, so what is read through it is the file's
// current content and a file the server could no longer open is not served. Whoever is handed a
// descriptor holds it until done, whatever the cache drops meanwhile.
// Descriptors unused for a second are closed, so that the space of a deleted
// file is given back soon.
//
// Files on a file system that other machines change too are not kept (see
// MayKeep): there a stat may be answered from the client's attribute cache
// and so cannot vouch that a kept descriptor still stands for the file
// another machine has since deleted or replaced.
class OpenFileCache {
 public:
  static constexpr std::size_t kCapacity = 16;
  static constexpr std::chrono::milliseconds kIdle{1000};

  // Find returns the kept descriptor of path if st, a stat of path taken just
  // now (or what FileMetaCache vouches a stat would say now), describes the
  // file it was opened for; null otherwise.
  std::shared_ptr<SharedFd> Find(std::string_view path, const struct stat& st);
  // Keep remembers fd, open for path and described by st, in place of the
  // least recently used entry when the cache is full.
  void Keep(std::string_view path, std::shared_ptr<SharedFd> fd, const struct stat& st);
  // FileSystemOf tells the kind of file system of fd, an open file on device
  // dev; one that cannot be asked counts as shared. The answer is remembered
  // for the device until the next Sweep, since asking a network file system
  // costs a round trip.
  FileSystemKind FileSystemOf(int fd, dev_t dev);
  // MayKeep says whether fd, an open file on device dev, may be kept: only on
  // a local file system.
  bool MayKeep(int fd, dev_t dev) { return FileSystemOf(fd, dev) == FileSystemKind::kLocal; }
  // Sweep drops the entries unused for kIdle, and what MayKeep learnt (a
  // device number can be reused by another mount).
  void Sweep();
  // Clear drops every entry, for when the process runs out of descriptors.
  void Clear() { entries_.clear(); }
  std::size_t Size() const { return entries_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string path;
    std::shared_ptr<SharedFd> fd;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    struct timespec ctim;
    Clock::time_point used;
  };
  struct DeviceVerdict {
    dev_t dev;
    FileSystemKind kind;
  };
  std::vector<Entry> entries_;
  std::vector<DeviceVerdict> devices_;
};

// OnSharedFileSystem says whether fType, a statfs f_type, names a file system
// that other machines may change under this one: network and cluster file
// systems, and FUSE, which most distributed ones are mounted through.
bool OnSharedFileSystem(long fType);

// ThisThreadFileCache is the calling thread's cache: the connections of one
// serving loop share it, and no lock is needed, because a connection is served
// on its loop's thread for its whole life (server.h).
OpenFileCache& ThisThreadFileCache();

}  // namespace httpd
