#include "tallowbin/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tallowbin/fs_error.h"

namespace tallowbin {
namespace {

class TreeRemover {
 public:
  // removeEntry removes name under parentFd; shown is its path for errors.
  void removeEntry(int parentFd, const std::string& name, const std::string& shown, bool isDir) {
    if (!isDir) {
      if (::unlinkat(parentFd, name.c_str(), 0) == 0) return;
      // Linux answers EISDIR for a directory; POSIX allows EPERM.
      if (errno != EISDIR && errno != EPERM) return note("unlinkat", shown, errno);
    }
    int unlinkErr = isDir ? 0 : errno;
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int openErr = errno;
      if (openErr == ENOTDIR || openErr == ELOOP) {
        // Not a directory (any more): a file or a link, removed itself.
        if (unlinkErr != 0) return note("unlinkat", shown, unlinkErr);
        if (::unlinkat(parentFd, name.c_str(), 0) != 0) note("unlinkat", shown, errno);
        return;
      }
      // An empty directory that cannot be read may still be removable.
      if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) note("openat", shown, openErr);
      return;
    }
    removeContents(fd, shown);
    ::close(fd);
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) note("unlinkat", shown, errno);
  }

  base::Error first;

 private:
  void note(std::string_view op, const std::string& shown, int err) {
    if (!first) first = FsError(op, shown, err);
  }

  void removeContents(int dirFd, const std::string& shown) {
    struct Entry {
      std::string name;
      bool isDir;
    };
    // The names are read first: removing entries while reading a directory
    // may make some file systems skip others.
    std::vector<Entry> entries;
    int fd = ::dup(dirFd);
    if (fd < 0) return note("openat", shown, errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      note("openat", shown, errno);
      ::close(fd);
      return;
    }
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) note("readdirent", shown, errno);
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), e->d_type == DT_DIR});
    }
    ::closedir(dir);
    for (const Entry& e : entries) removeEntry(dirFd, e.name, shown + "/" + e.name, e.isDir);
  }
};

}  // namespace

base::Error RemoveTree(const std::string& path) {
  TreeRemover remover;
  remover.removeEntry(AT_FDCWD, path, path, false);
  return remover.first;
}

}  // namespace tallowbin
