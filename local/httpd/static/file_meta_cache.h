#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace httpd {

// FileMetaCache keeps what a stat of a served file's path said, and the bytes
// of a small one, so that serving it again costs neither a stat nor a read:
// the kernel says when an entry may have gone stale. Each entry holds an
// inotify watch on every directory its path runs through, and any event for
// one of its names (the file replaced, renamed over, deleted, written, its
// mode or owner changed; a directory on the way renamed, removed or its mode
// changed) drops it. The queue is read before every answer the cache gives,
// so a change made before a request was sent is seen by that request.
//
// Only what notifications can vouch for is kept, and the rest is stat'ed
// afresh each time as before:
// - files on a local file system: other machines' changes to a network or
//   FUSE file system never reach this kernel's notifications;
// - a path without symbolic links (a link's target may change where nothing
//   is watched), named by the same path each time;
// - a file with one link: a write through another name in another directory
//   is told only to that directory's watchers;
// - while watches can be had: at the watch limit, nothing new is kept; when
//   the queue overflows, everything is dropped.
// A write through a shared mapping raises no event; a file served from this
// tree should not be written that way.
//
// A directory is watched while the cache holds an entry beneath it; entries
// unused for kIdle go at the next Sweep, and with them their watches.
//
// Reading the queue is a system call, and most reads would find it empty. So
// the queue, where it can, signals its thread (SIGIO, O_ASYNC with the thread
// as owner) when an event comes, and is read only after a signal. A signal
// sent before a request's bytes arrived is taken, by the kernel's rules, on
// the way back from the system call that read them, before the request is
// served: so the order holds. SIGIO is taken only where the process left it
// at its default (the handler restarts interrupted calls); otherwise, or
// where the queue cannot signal, it is read before every answer.
class FileMetaCache {
 public:
  static constexpr std::size_t kCapacity = 64;
  // Files up to this size are kept in memory too.
  static constexpr std::size_t kSmallFile = 16 * 1024;
  static constexpr std::chrono::milliseconds kIdle{1000};

  FileMetaCache() = default;
  ~FileMetaCache();
  FileMetaCache(const FileMetaCache&) = delete;
  FileMetaCache& operator=(const FileMetaCache&) = delete;

  // Stat gives what stat(2) of path (links followed) gives: 0 and st, or the
  // errno of its failure; from the cache when nothing can have changed.
  int Stat(const std::string& path, struct stat& st);
  // Body is the bytes of path when it is a small file whose entry st (from
  // Stat of this request) describes, read through fd, the file open for it,
  // at their first use; null when they are not kept.
  const std::string* Body(std::string_view path, const struct stat& st, int fd);
  // Sweep drops the entries unused for kIdle.
  void Sweep();
  // Clear drops every entry and watch.
  void Clear();
  std::size_t Size() const { return entries_.size(); }
  // Watches is the count of directories watched.
  std::size_t Watches() const { return watches_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  // Step is one name of an entry's path and the watch on the directory that
  // holds it.
  struct Step {
    int wd;
    std::string name;
  };
  struct Entry {
    std::string path;
    struct stat st;
    std::vector<Step> steps;
    std::string body;
    bool hasBody = false;
    Clock::time_point used;
  };
  struct Watch {
    int wd;
    std::size_t users;
  };
  struct DeviceVerdict {
    dev_t dev;
    bool local;
  };

  // Drain reads the queue and drops the entries its events concern; false
  // when the queue cannot be read, and nothing can be vouched for.
  bool Drain();
  void DropWhere(int wd, std::string_view name);
  void Drop(std::size_t i);
  // MayKeep says whether an entry for path, stat'ed as st, could be vouched
  // for; Refuse notes a path whose watches could not be had.
  bool MayKeep(const std::string& path, const struct stat& st);
  void Refuse(const std::string& path);
  // Keep makes an entry for path, stat'ed as st, with the watches of steps.
  void Keep(const std::string& path, const struct stat& st, std::vector<Step> steps);
  // WatchSteps watches each directory of path, and is empty when one cannot
  // be (the limit reached) or the path holds a symbolic link.
  std::vector<Step> WatchSteps(const std::string& path);
  bool OnLocalFileSystem(const std::string& path, dev_t dev);
  // SignalOnEvents has the queue signal this thread when events come.
  bool SignalOnEvents();
  void Unwatch(int wd);

  int fd_ = -1;
  bool broken_ = false;     // inotify cannot be had: nothing is kept
  bool signalled_ = false;  // the queue signals (SignalOnEvents)
  std::vector<Entry> entries_;
  std::vector<Watch> watches_;
  std::vector<DeviceVerdict> devices_;
  std::vector<std::string> refused_;
};

// ThisThreadMetaCache is the calling thread's cache: the connections of one
// serving loop share it without a lock, as a connection is served on its
// loop's thread for its whole life (server.h).
FileMetaCache& ThisThreadMetaCache();

}  // namespace httpd
