#include "tallowbin/root_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/clean_path.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/open_beneath.h"
#include "tallowbin/real_path.h"

namespace tallowbin {

// fd gives a descriptor of the directory that the root's path names now: the
// one kept, unless the path names another directory by now.
int RootDir::fd(std::shared_ptr<const UniqueFd>& out, bool fresh) const {
  const std::string path = toRealPath("/", *this);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  std::lock_guard lock(mu_);
  if (!fresh && held_.fd && held_.path == path && held_.dev == st.st_dev &&
      held_.ino == st.st_ino) {
    out = held_.fd;
    return 0;
  }
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // What was opened, which a rename since the stat may have changed.
  if (::fstat(fd.Get(), &st) != 0) return errno;
  held_ = {path, st.st_dev, st.st_ino, std::make_shared<const UniqueFd>(std::move(fd))};
  out = held_.fd;
  return 0;
}

int OpenUnderRoot(std::string_view urlDir, UniqueFd& out, const RootDir& root) {
  std::string rooted = "/";
  rooted += urlDir;
  const std::string rel = base::CleanPath(rooted).substr(1);
  int err = 0;
  // A descriptor gone stale (a network file system lost it) is opened again.
  for (bool fresh : {false, true}) {
    std::shared_ptr<const UniqueFd> rootFd;
    err = root.fd(rootFd, fresh);
    if (err == 0) err = OpenDirBeneath(rootFd->Get(), rel, out);
    if (err != ESTALE) break;
  }
  return err;
}

base::Error BeneathError(std::string_view op, std::string_view path, int err) {
  if (err != EXDEV) return FsError(op, path, err);
  std::string text;
  text.append(op).append(" ").append(path).append(": leads outside the served directory");
  // A refusal, not a fault: answered like a permission that is lacking.
  return base::Error(std::move(text), EPERM);
}

}  // namespace tallowbin
