#include "tallowbin/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tallowbin/fs_error.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {
namespace {

// Descriptors held on the way down; a level further up is closed, and found
// again by ".." on the way back.
constexpr std::size_t kOpenLevels = 16;
// An error's path that would be longer loses its middle.
constexpr std::size_t kMaxShown = 4096;

// Unlinking a directory fails with EISDIR on Linux, EPERM by POSIX, and with
// EACCES where the parent may not be written though the contents may go.
bool mayBeDirectory(int err) { return err == EISDIR || err == EPERM || err == EACCES; }

struct Entry {
  std::string name;
  bool isDir;
};

// One directory on the way down from the top.
struct Level {
  std::string name;  // in the level above
  dev_t dev = 0;     // dev and ino recognise it when it is found again by ".."
  ino_t ino = 0;
  UniqueFd fd;                 // none while far above the deepest level
  std::vector<Entry> entries;  // read before any is removed
  std::size_t next = 0;        // the first entry not yet removed
};

class TreeRemover {
 public:
  TreeRemover(int topFd, std::string_view topShown) : topFd_(topFd), topShown_(topShown) {}

  base::Error Run(std::string_view name) {
    removeEntry(std::string(name), false);
    while (!levels_.empty() && !stopped_) {
      Level& deepest = levels_.back();
      if (deepest.next < deepest.entries.size()) {
        Entry e = std::move(deepest.entries[deepest.next++]);
        removeEntry(e.name, e.isDir);
      } else {
        leave();
      }
    }
    return first_;
  }

  // Removed counts the entries removed so far.
  std::uint64_t Removed() const { return removed_; }

 private:
  int parentFd() const { return levels_.empty() ? topFd_ : levels_.back().fd.Get(); }

  // removeEntry removes name in the deepest level, or enters it as a directory.
  void removeEntry(const std::string& name, bool isDir) {
    int unlinkErr = 0;
    if (!isDir) {
      if (::unlinkat(parentFd(), name.c_str(), 0) == 0) return gone();
      unlinkErr = errno;
      if (!mayBeDirectory(unlinkErr)) return note("unlinkat", name, unlinkErr);
    }
    enter(name, unlinkErr);
  }

  void enter(const std::string& name, int unlinkErr) {
    const int parent = parentFd();
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      int openErr = errno;
      if (openErr == ENOTDIR || openErr == ELOOP) {
        // Not a directory (any more): a file or a link, removed itself.
        if (unlinkErr != 0) return note("unlinkat", name, unlinkErr);
        if (::unlinkat(parent, name.c_str(), 0) != 0) return note("unlinkat", name, errno);
        return gone();
      }
      // An empty directory that cannot be read may still be removable.
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return note("openat", name, openErr);
      return gone();
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return note("fstat", name, errno);
    Level level;
    level.name = name;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    readEntries(fd.Get(), name, level.entries);
    level.fd = std::move(fd);
    levels_.push_back(std::move(level));
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - 1 - kOpenLevels].fd.Reset();
  }

  // readEntries reads the names in dirFd first: removing entries while
  // reading a directory may make some file systems skip others.
  void readEntries(int dirFd, const std::string& name, std::vector<Entry>& out) {
    int fd = ::dup(dirFd);
    if (fd < 0) return note("openat", name, errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      note("openat", name, errno);
      ::close(fd);
      return;
    }
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) note("readdirent", name, errno);
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      out.push_back({std::string(n), e->d_type == DT_DIR});
    }
    ::closedir(dir);
  }

  // leave removes the deepest level, emptied as far as it could be.
  void leave() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (!levels_.empty() && !levels_.back().fd) {
      Level& up = levels_.back();
      UniqueFd fd(::openat(done.fd.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!fd || ::fstat(fd.Get(), &st) != 0) {
        note("openat", done.name + "/..", errno);
        stopped_ = true;
        return;
      }
      // Moved under us: ".." is another directory now, and nothing in it may
      // be touched.
      if (st.st_dev != up.dev || st.st_ino != up.ino) {
        if (!first_) {
          first_ = base::Error("openat " + shownPath(done.name + "/..") +
                               ": directory moved while it was being removed");
        }
        stopped_ = true;
        return;
      }
      up.fd = std::move(fd);
    }
    done.fd.Reset();
    if (::unlinkat(parentFd(), done.name.c_str(), AT_REMOVEDIR) != 0)
      return note("unlinkat", done.name, errno);
    gone();
  }

  void gone() { ++removed_; }

  void note(std::string_view op, std::string_view name, int err) {
    if (!first_) first_ = FsError(op, shownPath(name), err);
  }

  // shownPath is the path of name in the deepest level, as errors show it;
  // only the first error needs one, so it is built then.
  std::string shownPath(std::string_view name) const {
    if (levels_.empty()) return topShown_;
    std::vector<std::string_view> tail = {name};
    std::size_t size = name.size() + 1;
    bool cut = false;
    for (std::size_t i = levels_.size() - 1; i >= 1; --i) {
      size += levels_[i].name.size() + 1;
      if (size > kMaxShown) {
        cut = true;
        break;
      }
      tail.push_back(levels_[i].name);
    }
    std::string out = topShown_;
    if (cut) out += "/...";
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) out.append("/").append(*it);
    return out;
  }

  const int topFd_;
  const std::string topShown_;
  std::vector<Level> levels_;  // levels_[0] is the top entry itself
  base::Error first_;
  bool stopped_ = false;
  std::uint64_t removed_ = 0;
};

}  // namespace

base::Error RemoveTree(int parentFd, std::string_view name, std::string_view shown,
                       std::uint64_t* removed) {
  TreeRemover remover(parentFd, shown);
  base::Error err = remover.Run(name);
  if (removed != nullptr) *removed = remover.Removed();
  return err;
}

}  // namespace tallowbin
