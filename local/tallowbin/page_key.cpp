#include "tallowbin/page_key.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <string_view>

#include "base/clean_path.h"
#include "base/read_range.h"
#include "tallowbin/atomic_file.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/hidden_names.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {
namespace {

// readKey reads the key file of the open root dirFd: 0, ENOENT when there is
// none, EINVAL when it is not a regular file of exactly one key, or the errno.
int readKey(int dirFd, PageCookie::Key& key) {
  const std::string name(kPageKeyName);
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno == ELOOP ? EINVAL : errno;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.size())) return EINVAL;
  const base::ReadRangeResult got = base::ReadRange(
      fd.Get(), 0, std::span<char>(reinterpret_cast<char*>(key.data()), key.size()));
  if (got.err) return got.err;
  return got.n == key.size() ? 0 : EINVAL;
}

// keepFailed is the warning for a key that the root cannot keep, why naming
// the file.
std::string keepFailed(std::string_view why) {
  return "warning: the page key cannot be kept: " + std::string(why) +
         "; this server uses a key of its own, so after a restart, and on other instances "
         "serving this tree, open pages must be reloaded before their delete buttons work\n";
}

std::string readFailed(const std::string& path, int err) {
  return err == EINVAL ? path + " is not a page key" : FsError("open", path, err).Text();
}

}  // namespace

base::Error loadPageKey(const std::string& root, PageKey& out) {
  out.warning.clear();
  const std::string path = base::JoinPath(root.empty() ? "." : root, kPageKeyName);
  UniqueFd dir(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dir ? readKey(dir.Get(), out.key) : errno;
  if (err == 0) return {};
  if (!dir) {
    // A root that cannot be opened serves nothing, and has its warning.
    if (!randomPageKey(out.key)) return base::Error("no random bytes for the page key");
    return {};
  }
  if (err == ENOENT) {
    PageCookie::Key fresh;
    if (!randomPageKey(fresh)) return base::Error("no random bytes for the page key");
    AtomicFile file;
    base::Error made = file.Open(UniqueFd(::dup(dir.Get())), std::string(kPageKeyName), path,
                                 TempKind::kAuto, 0600);
    if (!made) {
      made =
          file.Write(std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    }
    if (!made) made = file.Publish();
    // Published, or another instance's is there by now: the one in the file
    // is the key.
    err = readKey(dir.Get(), out.key);
    if (err == 0) return {};
    out.warning = keepFailed(made ? made.Text() : readFailed(path, err));
  } else {
    out.warning = keepFailed(readFailed(path, err));
  }
  if (!randomPageKey(out.key)) return base::Error("no random bytes for the page key");
  return {};
}

}  // namespace tallowbin
