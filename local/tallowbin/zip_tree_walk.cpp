/*
 * Lists a directory tree one entry per call of Next, keeping a stack of open directory streams
 * (levels_) instead of recursing. Next reads on in the deepest stream, has openEntry open and
 * judge what it finds, and pushes a level for a directory, so its contents come before its
 * remaining siblings. An entry that cannot be opened is counted and passed over; the walk goes on.
 */
#include "tallowbin/zip_tree_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tallowbin/hidden_names.h"

namespace tallowbin {
namespace {

// O_NONBLOCK: a FIFO put in a regular file's place must not hold the walk in
// open; it is told apart by its fstat and left out.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// rel starts at the top, not at the link's own directory, because RESOLVE_BENEATH confines the
// lookup to topFd: a link a/b to ../c resolves to c from the top, but from a it would count as
// leaving. The kernel gives EAGAIN when a rename races with a ".." on the way, so that is retried.
int openBeneath(int topFd, const std::string& rel) {
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, topFd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  return fd;
}

}  // namespace

ZipTreeWalk::ZipTreeWalk(UniqueFd top, std::string prefix)
    : top_(std::move(top)), prefix_(std::move(prefix)) {}

ZipTreeWalk::~ZipTreeWalk() {
  for (Level& l : levels_) closedir(l.dir);
}

bool ZipTreeWalk::onStack(const struct stat& st) const {
  for (const Level& l : levels_) {
    if (l.dev == st.st_dev && l.ino == st.st_ino) return true;
  }
  return false;
}

bool ZipTreeWalk::openEntry(const Level& level, const char* name, unsigned char type, Item& item) {
  const int dirFd = dirfd(level.dir);
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++skipped_;
      return false;
    }
    // The remaining kinds all become DT_FIFO, which ends in the special-file branch below,
    // uncounted.
    type = S_ISLNK(st.st_mode)   ? DT_LNK
           : S_ISDIR(st.st_mode) ? DT_DIR
           : S_ISREG(st.st_mode) ? DT_REG
                                 : DT_FIFO;
  }
  int fd = -1;
  if (type == DT_LNK) {
    fd = openBeneath(top_.Get(), level.rel + name);
  } else if (type == DT_DIR || type == DT_REG) {
    // Not following a link: the entry read is the entry opened, or nothing.
    fd = ::openat(dirFd, name, kOpenFlags | O_NOFOLLOW);
  } else {
    return false;  // a special file
  }
  if (fd < 0) {
    ++skipped_;
    return false;
  }
  UniqueFd owned(fd);
  if (fstat(fd, &item.st) != 0) {
    ++skipped_;
    return false;
  }
  if (S_ISDIR(item.st.st_mode)) {
    // levels_ counts the top as well: at 128 levels a further directory is refused, so the deepest
    // one entered lies 127 names below the top.
    if (onStack(item.st) || levels_.size() >= kMaxDepth) {
      ++skipped_;
      return false;
    }
    item.dir = true;
  } else if (S_ISREG(item.st.st_mode)) {
    item.dir = false;
  } else {
    return false;
  }
  item.fd = std::move(owned);
  return true;
}

bool ZipTreeWalk::Next(Item& item) {
  item = Item{};
  if (!started_) {
    started_ = true;
    if (!top_ || fstat(top_.Get(), &item.st) != 0) return false;
    // A second descriptor, as closedir closes the stream's own, while openBeneath needs top_ for
    // the whole walk.
    int fd = ::openat(top_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    levels_.push_back({dir, "", item.st.st_dev, item.st.st_ino});
    item.name = prefix_ + "/";
    item.dir = true;
    return true;
  }
  while (!levels_.empty()) {
    Level& level = levels_.back();
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    const dirent* e = readdir(level.dir);
    if (e == nullptr) {
      if (errno != 0) ++skipped_;  // the rest of this directory is left out
      closedir(level.dir);
      levels_.pop_back();
      continue;
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (isHiddenName(name)) continue;
    if (!openEntry(level, name, e->d_type, item)) {
      item = Item{};
      continue;
    }
    std::string rel = level.rel + name;
    item.name = prefix_ + "/" + rel;
    if (!item.dir) return true;
    // The directory's descriptor becomes its stream.
    DIR* dir = fdopendir(item.fd.Get());
    if (dir == nullptr) {
      ++skipped_;
      item = Item{};
      continue;
    }
    (void)item.fd.Release();  // the stream owns it now
    item.name += '/';
    // For rel "a" the level gets "a/", so its file b becomes "a/b". The push may move levels_, so
    // level must not be used after it.
    levels_.push_back({dir, rel + "/", item.st.st_dev, item.st.st_ino});
    return true;
  }
  return false;
}

}  // namespace tallowbin
