#include "tallowbin/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tallowbin/fs_error.h"
#include "tallowbin/upload_temp_name.h"

namespace tallowbin {
namespace {

constexpr std::string_view kHiddenPrefix = kUploadTempPrefix;
constexpr mode_t kNewFileMode = 0666;  // the kernel takes the umask off

std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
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

void syncDir(const std::string& dir) {
  // The file is in place already; a directory that cannot be synced (some
  // file systems refuse) does not undo that, so the outcome is not reported.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Error AtomicFile::Open(std::string target, TempKind kind) {
  Discard();
  target_ = std::move(target);
  dir_ = dirOf(target_);
  if (kind == TempKind::kAuto) {
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
    if (fd_ >= 0) {
      unnamed_ = true;
      return {};
    }
    if (!noUnnamedFiles(errno)) return FsError("open", target_, errno);
  }
  return openHidden();
}

base::Error AtomicFile::openHidden() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir_ + "/" + std::string(kHiddenPrefix) + randomSuffix();
    fd_ = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kNewFileMode);
    if (fd_ >= 0) {
      unnamed_ = false;
      hiddenPath_ = std::move(path);
      return {};
    }
    if (errno != EEXIST) return FsError("open", target_, errno);
  }
  return FsError("open", target_, EEXIST);
}

base::Error AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return FsError("write", target_, EBADF);
  if (int err = writeAll(fd_, data)) return FsError("write", target_, err);
  return {};
}

base::Error AtomicFile::Publish() {
  if (fd_ < 0) return FsError("link", target_, EBADF);
  if (::fsync(fd_) != 0) return FsError("fsync", target_, errno);
  if (!unnamed_) return publishHidden();

  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    Discard();
    syncDir(dir_);
    return {};
  }
  int err = errno;
  if (err == EEXIST) return base::Error("already exists");
  if (!linkRefused(err)) return FsError("link", target_, err);
  if (auto copyErr = copyIntoHidden()) return copyErr;
  return publishHidden();
}

// copyIntoHidden moves the content of the unnamed file to a hidden name, for a
// system that cannot link the unnamed file into place.
base::Error AtomicFile::copyIntoHidden() {
  int unnamedFd = fd_;
  fd_ = -1;
  if (auto err = openHidden()) {
    ::close(unnamedFd);
    return err;
  }
  char buf[64 * 1024];
  off_t off = 0;
  while (true) {
    ssize_t n = ::pread(unnamedFd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = FsError("read", target_, errno);
      ::close(unnamedFd);
      return err;
    }
    if (n == 0) break;
    if (int werr = writeAll(fd_, std::string_view(buf, static_cast<std::size_t>(n)))) {
      ::close(unnamedFd);
      return FsError("write", target_, werr);
    }
    off += n;
  }
  ::close(unnamedFd);
  if (::fsync(fd_) != 0) return FsError("fsync", target_, errno);
  return {};
}

base::Error AtomicFile::publishHidden() {
  int err = 0;
  if (::link(hiddenPath_.c_str(), target_.c_str()) != 0) {
    err = errno;
    if (err != EEXIST && linkRefused(err)) {
      // No hard links here: a rename that refuses to replace is as atomic.
      err = ::renameat2(AT_FDCWD, hiddenPath_.c_str(), AT_FDCWD, target_.c_str(),
                        RENAME_NOREPLACE) == 0
                ? 0
                : errno;
      if (err == 0) hiddenPath_.clear();
    }
  }
  if (err == EEXIST) return base::Error("already exists");
  if (err != 0) return FsError("link", target_, err);
  Discard();
  syncDir(dir_);
  return {};
}

void AtomicFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!hiddenPath_.empty()) ::unlink(hiddenPath_.c_str());
  hiddenPath_.clear();
  unnamed_ = false;
}

}  // namespace tallowbin
