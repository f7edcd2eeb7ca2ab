/*
 * Walks a directory tree depth first and feeds it to a Writer. ZipTree opens the root and
 * allocates one read buffer of a writer block, addTree lists a directory and recurses into its
 * subdirectories, and addFile copies one file's content. Paths are resolved relative to open
 * directory descriptors, while prefix carries the name used in the archive. The first error ends
 * the walk, and Finish is then not called.
 */
#include "zip/testing/zip_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/errno_text.h"
#include "base/read_range.h"

namespace zip {
namespace {

base::Error sysError(const std::string& what, const std::string& path) {
  // errno is saved first, as building the message may allocate and change it.
  int e = errno;
  return base::Error(what + " " + path + ": " + base::ErrnoText(e), e);
}

// The stat only fills the header fields. Content is read to its end, so a file that changed size
// since then is recorded with the bytes read. The caller closes fd.
base::Error addFile(int fd, const std::string& name, const struct stat& st, Writer& w,
                    std::vector<char>& buf) {
  if (auto err =
          w.BeginFile({name, st.st_mode, st.st_mtime, static_cast<std::uint64_t>(st.st_size)})) {
    return err;
  }
  for (std::uint64_t offset = 0;;) {
    base::ReadRangeResult r = base::ReadRange(fd, offset, buf);
    if (r.err) {
      errno = r.err;
      return sysError("read", name);
    }
    if (r.n == 0) break;
    if (auto err = w.Write(std::string_view(buf.data(), r.n))) return err;
    offset += r.n;
    // A range shorter than the buffer is taken as the end, which saves one read. A file that is an
    // exact multiple of the buffer ends at r.n == 0 instead.
    if (r.n < buf.size()) break;
  }
  return w.EndFile();
}

// addTree adds the entries of the directory dirFd, whose name in the archive
// is prefix ("" or ending in '/').
base::Error addTree(int dirFd, const std::string& prefix, Writer& w, std::vector<char>& buf) {
  // closedir closes the descriptor given to fdopendir, so the listing runs on a duplicate and
  // dirFd stays open for the fstatat and openat calls below.
  int listFd = dup(dirFd);
  if (listFd < 0) return sysError("dup", prefix);
  DIR* d = fdopendir(listFd);
  if (!d) {
    close(listFd);
    return sysError("opendir", prefix);
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  // readdir promises no order; sorting by bytes makes the entry order repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string name = prefix + n;
    struct stat st;
    if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat", name);
    if (S_ISDIR(st.st_mode)) {
      if (auto err = w.AddDirectory({name + "/", st.st_mode, st.st_mtime, std::nullopt})) {
        return err;
      }
      // If the directory was replaced by a symbolic link since the fstatat, O_NOFOLLOW makes this
      // open fail instead of leaving the tree.
      int sub = openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return sysError("open", name);
      auto err = addTree(sub, name + "/", w, buf);
      close(sub);
      if (err) return err;
    } else if (S_ISREG(st.st_mode)) {
      int fd = openat(dirFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return sysError("open", name);
      auto err = addFile(fd, name, st, w, buf);
      close(fd);
      if (err) return err;
    }
  }
  return {};
}

}  // namespace

base::Error ZipTree(const std::string& dir, Writer& w) {
  // The root gets no entry of its own, and without O_NOFOLLOW here it may itself be a symbolic
  // link.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir);
  std::vector<char> buf(Writer::kBlock);
  auto err = addTree(fd, "", w, buf);
  close(fd);
  if (err) return err;
  return w.Finish();
}

}  // namespace zip
