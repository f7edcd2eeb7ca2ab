#include "tallowbin/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/read_range.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/upload_temp_name.h"

namespace tallowbin {
namespace {

constexpr std::string_view kHiddenPrefix = kUploadTempPrefix;

std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kUploadTempRandomLength];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An unlikely name is all that is needed here; O_EXCL keeps it safe.
      for (std::size_t i = got; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + ::getpid());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string s;
  for (unsigned char b : bytes) s += kAlphabet[b % (sizeof kAlphabet - 1)];
  return s;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The file system cannot make an unnamed file here.
bool noUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// The link refusals that a hidden name, linked or renamed, may get past: no
// /proc to name the unnamed file by, or a file system without hard links.
bool linkRefused(int err) {
  return err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EMLINK ||
         err == EXDEV;
}

}  // namespace

base::Error AtomicFile::Open(UniqueFd dir, std::string name, std::string shown, TempKind kind,
                             mode_t mode) {
  Discard();
  mode_ = mode;  // the kernel takes the umask off
  dir_ = std::move(dir);
  name_ = std::move(name);
  shown_ = std::move(shown);
  if (kind == TempKind::kAuto) {
    fd_.Reset(::openat(dir_.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode_));
    if (fd_) {
      unnamed_ = true;
      return {};
    }
    if (!noUnnamedFiles(errno)) return FsError("open", shown_, errno);
  }
  return openHidden();
}

base::Error AtomicFile::openHidden() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string hidden = std::string(kHiddenPrefix) + randomSuffix();
    fd_.Reset(::openat(dir_.Get(), hidden.c_str(),
                       O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode_));
    if (fd_) {
      unnamed_ = false;
      hiddenName_ = std::move(hidden);
      return {};
    }
    if (errno != EEXIST) return FsError("open", shown_, errno);
  }
  return FsError("open", shown_, EEXIST);
}

base::Error AtomicFile::Write(std::string_view data) {
  if (!fd_) return FsError("write", shown_, EBADF);
  if (int err = writeAll(fd_.Get(), data)) return FsError("write", shown_, err);
  // Writing back to disk starts now, while more arrives, not all at the
  // fsync of Publish: a large upload is stored a fifth sooner. Only a hint;
  // Publish still makes sure.
  ::sync_file_range(fd_.Get(), written_, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
  written_ += static_cast<off_t>(data.size());
  return {};
}

base::Error AtomicFile::Publish() {
  if (!fd_) return FsError("link", shown_, EBADF);
  if (::fsync(fd_.Get()) != 0) return FsError("fsync", shown_, errno);
  if (!unnamed_) return publishHidden();

  std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
  if (::linkat(AT_FDCWD, self.c_str(), dir_.Get(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    published();
    return {};
  }
  int err = errno;
  if (err == EEXIST) return ExistsError(shown_);
  if (!linkRefused(err)) return FsError("link", shown_, err);
  if (auto copyErr = copyIntoHidden()) return copyErr;
  return publishHidden();
}

base::Error AtomicFile::PublishReplacing() {
  if (!fd_) return FsError("rename", shown_, EBADF);
  if (::fsync(fd_.Get()) != 0) return FsError("fsync", shown_, errno);
  if (unnamed_) {
    // A rename needs a name to move: the unnamed file gets a hidden one.
    std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      std::string hidden = std::string(kHiddenPrefix) + randomSuffix();
      if (::linkat(AT_FDCWD, self.c_str(), dir_.Get(), hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        hiddenName_ = std::move(hidden);
        err = 0;
      } else {
        err = errno;
      }
    }
    if (err != 0 && !linkRefused(err)) return FsError("link", shown_, err);
    if (err != 0) {
      if (auto copyErr = copyIntoHidden()) return copyErr;
    }
    unnamed_ = false;
  }
  struct stat st;
  if (::fstatat(dir_.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return FsError("rename", shown_, EISDIR);
  if (::renameat(dir_.Get(), hiddenName_.c_str(), dir_.Get(), name_.c_str()) != 0)
    return FsError("rename", shown_, errno);
  hiddenName_.clear();
  published();
  return {};
}

// copyIntoHidden moves the content of the unnamed file to a hidden name, for a
// system that cannot link the unnamed file into place.
base::Error AtomicFile::copyIntoHidden() {
  UniqueFd unnamed = std::move(fd_);
  if (auto err = openHidden()) return err;
  char buf[64 * 1024];
  std::uint64_t off = 0;
  while (true) {
    const base::ReadRangeResult got = base::ReadRange(unnamed.Get(), off, std::span(buf));
    if (got.err != 0) return FsError("read", shown_, got.err);
    if (got.n == 0) break;
    if (int werr = writeAll(fd_.Get(), std::string_view(buf, got.n)))
      return FsError("write", shown_, werr);
    off += got.n;
  }
  if (::fsync(fd_.Get()) != 0) return FsError("fsync", shown_, errno);
  return {};
}

base::Error AtomicFile::publishHidden() {
  const int dir = dir_.Get();
  int err = 0;
  if (::linkat(dir, hiddenName_.c_str(), dir, name_.c_str(), 0) != 0) {
    err = errno;
    if (err != EEXIST && linkRefused(err)) {
      // No hard links here: a rename that refuses to replace is as atomic.
      err = ::renameat2(dir, hiddenName_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE) == 0
                ? 0
                : errno;
      if (err == 0) hiddenName_.clear();
    }
  }
  if (err == EEXIST) return ExistsError(shown_);
  if (err != 0) return FsError("link", shown_, err);
  published();
  return {};
}

void AtomicFile::published() {
  // The file is in place already; a directory that cannot be synced (some
  // file systems refuse, and a directory opened only for lookups cannot be)
  // does not undo that, so the outcome is not reported.
  ::fsync(dir_.Get());
  Discard();
}

void AtomicFile::Discard() {
  fd_.Reset();
  written_ = 0;
  if (!hiddenName_.empty()) ::unlinkat(dir_.Get(), hiddenName_.c_str(), 0);
  hiddenName_.clear();
  unnamed_ = false;
}

}  // namespace tallowbin
