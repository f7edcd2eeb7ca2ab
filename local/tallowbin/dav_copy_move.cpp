// COPY and MOVE (RFC 4918 9.8, 9.9): both ends resolved beneath the root, a
// copy made file by file through descriptors, a move one rename.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/clean_path.h"
#include "base/read_range.h"
#include "httpd/core/off_loop.h"
#include "httpd/http/errno_status.h"
#include "tallowbin/atomic_file.h"
#include "tallowbin/dav_resource.h"
#include "tallowbin/hidden_names.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/remove_tree.h"

namespace tallowbin {
namespace {

struct CopyFailure {
  std::string path;  // URL path of the member not copied
  int err = 0;
};

// hostAndPort splits a Host field ("example.org:8080", "[::1]:80") into a
// lower-case host without brackets and its port (0 when none is written).
void hostAndPort(std::string_view field, std::string& host, int& port) {
  port = 0;
  std::size_t colon = field.rfind(':');
  const std::size_t bracket = field.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    port = 0;
    for (char c : field.substr(colon + 1)) {
      if (c < '0' || c > '9' || port > 65535) {
        port = -1;
        break;
      }
      port = port * 10 + (c - '0');
    }
    field = field.substr(0, colon);
  }
  if (field.starts_with('[') && field.ends_with(']')) field = field.substr(1, field.size() - 2);
  host = base::AsciiLowerText(field);
}

// sameServer tells whether a Destination that names a host names this one,
// by the request's own Host: another host is another server (502).
bool sameServer(const dav::Destination& d, std::string_view hostField) {
  if (d.host.empty()) return true;
  std::string host;
  int port = 0;
  hostAndPort(hostField, host, port);
  const int defaultPort = d.scheme == "https" ? 443 : 80;
  const int destPort = d.port != 0 ? d.port : defaultPort;
  const int ownPort = port != 0 ? port : defaultPort;
  return d.host == host && destPort == ownPort;
}

int copyFile(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
             const std::string& shown) {
  UniqueFd src(::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!src) return errno;
  AtomicFile file;
  if (auto err = file.Open(UniqueFd(::fcntl(dstDir, F_DUPFD_CLOEXEC, 0)), dstName, shown))
    return err.Errno() != 0 ? err.Errno() : EIO;
  std::vector<char> buf(256 * 1024);
  std::uint64_t off = 0;
  while (true) {
    const base::ReadRangeResult got = base::ReadRange(src.Get(), off, std::span(buf));
    if (got.err != 0) return got.err;
    if (got.n == 0) break;
    if (auto err = file.Write(std::string_view(buf.data(), got.n)))
      return err.Errno() != 0 ? err.Errno() : EIO;
    off += got.n;
  }
  if (auto err = file.Publish()) return err.Errno() != 0 ? err.Errno() : EIO;
  UniqueFd dst(openEntryAt(dstDir, dstName));
  // The properties go with the copy where both sides keep them.
  if (dst) (void)dav::CopyDeadProperties(src.Get(), dst.Get());
  return 0;
}

// copyEntry copies the entry srcName of srcDir to dstName of dstDir (shown as
// the URL path shown), a directory with its members when deep. Links are not
// copied: a link's text names another place once it is somewhere else.
// made is the copy's own top directory once it exists: a source reached
// through a link may contain it, and is not copied into itself.
void copyEntry(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
               const std::string& shown, bool deep, std::vector<CopyFailure>& failed,
               struct stat* made = nullptr) {
  struct stat st;
  if (::fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    failed.push_back({shown, errno});
    return;
  }
  if (S_ISREG(st.st_mode)) {
    if (int err = copyFile(srcDir, srcName, dstDir, dstName, shown)) failed.push_back({shown, err});
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    failed.push_back({shown, EPERM});
    return;
  }
  struct stat top;
  if (made != nullptr && made->st_ino != 0 && st.st_dev == made->st_dev &&
      st.st_ino == made->st_ino)
    return;
  if (::mkdirat(dstDir, dstName.c_str(), 0777) != 0) {
    failed.push_back({shown, errno});
    return;
  }
  UniqueFd src(::openat(srcDir, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd dst(::openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src || !dst) {
    failed.push_back({shown, errno});
    return;
  }
  if (made == nullptr) {
    made = &top;
    if (::fstat(dst.Get(), made) != 0) made->st_ino = 0;
  }
  (void)dav::CopyDeadProperties(src.Get(), dst.Get());
  if (!deep) return;
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::fcntl(src.Get(), F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name != "." && name != ".." && !isHiddenName(name)) names.push_back(std::move(name));
    }
    ::closedir(dir);
  } else {
    failed.push_back({shown, errno});
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    copyEntry(src.Get(), name, dst.Get(), name, base::JoinPath(shown, name), true, failed, made);
}

// depthOf counts the collections above a path's last element: "/a/b" has 1.
std::size_t depthOf(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) - 1;
}

// holdsRelativeLink tells whether the entry name of dirFd is, or holds, a
// symbolic link with a relative target. Such a link means another place once
// moved nearer the root, possibly one outside it.
bool holdsRelativeLink(int dirFd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[2];
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
    return n <= 0 || target[0] != '/';
  }
  if (!S_ISDIR(st.st_mode)) return false;
  UniqueFd dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return true;  // unreadable: it may hold anything
  DIR* list = ::fdopendir(::fcntl(dir.Get(), F_DUPFD_CLOEXEC, 0));
  if (list == nullptr) return true;
  bool found = false;
  while (const dirent* d = ::readdir(list)) {
    const std::string entry = d->d_name;
    if (entry == "." || entry == "..") continue;
    if (holdsRelativeLink(dir.Get(), entry)) {
      found = true;
      break;
    }
  }
  ::closedir(list);
  return found;
}

}  // namespace

void davCopyMove(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s, bool move) {
  DavTarget src;
  resolveTarget(*s.root, r.path, src);
  WriteCheck check;
  if (!parseWriteCheck(w, r, check)) return;
  if (!src.exists) {
    replyErrno(w, src.parentErr != 0 ? src.parentErr : ENOENT);
    return;
  }
  if (!r.header.Has("Destination")) {
    replyText(w, 400, "no Destination");
    return;
  }
  dav::Destination d;
  if (auto err = dav::ParseDestination(r.header.Get("Destination"), d)) {
    replyText(w, 400, err.Text());
    return;
  }
  if (!sameServer(d, r.host)) {
    replyText(w, 502, "the Destination names another server");
    return;
  }
  DavTarget dst;
  resolveTarget(*s.root, d.path, dst);
  // The root is never replaced, nor moved; the server's own names are not
  // made; nothing goes into itself.
  if (src.IsRoot() || dst.IsRoot()) {
    replyText(w, 403, "the root directory cannot be copied, moved or replaced");
    return;
  }
  if (dst.hidden || !writableName(dst.name)) {
    replyText(w, 403, "this name is the server's own");
    return;
  }
  if (dst.path == src.path || dst.path.starts_with(src.path + "/")) {
    replyText(w, 403, "the Destination is the source or lies within it");
    return;
  }
  bool overwrite = true;
  if (r.header.Has("Overwrite")) {
    if (auto err = dav::ParseOverwrite(r.header.Get("Overwrite"), overwrite)) {
      replyText(w, 400, err.Text());
      return;
    }
  }
  dav::Depth depth = dav::Depth::kInfinity;
  if (r.header.Has("Depth")) {
    if (auto err = dav::ParseDepth(r.header.Get("Depth"), depth)) {
      replyText(w, 400, err.Text());
      return;
    }
  }
  // A move takes everything along; a copy is deep or of the collection alone.
  if (depth == dav::Depth::kOne || (move && depth != dav::Depth::kInfinity && src.IsDir())) {
    replyText(w, 400, "Depth must be infinity here, or 0 for a COPY");
    return;
  }
  if (dst.parentErr != 0) {
    if (dst.parentErr == ENOENT || dst.parentErr == ENOTDIR) {
      replyText(w, 409, "the Destination's parent collection does not exist");
    } else {
      replyErrno(w, dst.parentErr);
    }
    return;
  }
  if (!checkIf(w, s, check, src)) return;
  if (!checkLocks(w, s, check, dst.path, true) || !checkLocks(w, s, check, dst.parent, false))
    return;
  if (move &&
      (!checkLocks(w, s, check, src.path, true) || !checkLocks(w, s, check, src.parent, false)))
    return;

  if (move && depthOf(dst.path) < depthOf(src.path)) {
    auto srcParent = std::make_shared<UniqueFd>(::fcntl(src.parentFd.Get(), F_DUPFD_CLOEXEC, 0));
    auto found = std::make_shared<bool>(false);
    const std::string name = src.name;
    if (auto err = httpd::RunOffLoop(
            r, [srcParent, name, found] { *found = holdsRelativeLink(srcParent->Get(), name); });
        err || *found) {
      replyText(w, 403,
                "the source is or holds a symbolic link with a relative target, which would "
                "lead elsewhere nearer the root");
      return;
    }
  }

  const bool replaced = dst.exists;
  if (replaced && !overwrite) {
    replyText(w, 412, "the Destination exists and Overwrite is F");
    return;
  }
  // RFC 4918 9.8.4: the destination is deleted first, as by a DELETE; a file
  // moved onto a file replaces it in the rename itself, so readers never
  // find the name missing.
  if (replaced && (!move || dst.IsDir() || src.IsDir())) {
    auto dstParent = std::make_shared<UniqueFd>(::fcntl(dst.parentFd.Get(), F_DUPFD_CLOEXEC, 0));
    const std::string name = dst.name, shown = dst.path;
    if (auto err = httpd::RunErrorOffLoop(
            r, [dstParent, name, shown] { return RemoveTree(dstParent->Get(), name, shown); })) {
      replyErrno(w, err.Errno() != 0 ? err.Errno() : EIO);
      return;
    }
  }

  const std::string_view from = std::string_view(src.path).substr(1);
  const std::string_view to = std::string_view(dst.path).substr(1);
  bool crossing = false;  // a move onto another file system mounted inside the share
  if (move) {
    if (::renameat(src.parentFd.Get(), src.name.c_str(), dst.parentFd.Get(), dst.name.c_str()) ==
        0) {
      // Locks stay with their URL, which no longer names anything (RFC 4918 7.7).
      s.locks.Forget(src.path);
      logChange("move", from, to, r.remoteAddr, r.account);
      reply(w, replaced ? 204 : 201);
      return;
    }
    const int err = errno;
    // EINVAL: into itself by way of a link, which the paths did not show.
    if (err == EINVAL) {
      replyText(w, 403, "the Destination is the source or lies within it");
      return;
    }
    if (err != EXDEV) {
      replyErrno(w, err);
      return;
    }
    // No rename crosses file systems: a copy, then the source removed.
    crossing = true;
  }

  auto failed = std::make_shared<std::vector<CopyFailure>>();
  auto srcParent = std::make_shared<UniqueFd>(std::move(src.parentFd));
  auto dstParent = std::make_shared<UniqueFd>(std::move(dst.parentFd));
  const std::string srcName = src.name, dstName = dst.name, shown = dst.path;
  const bool deep = depth == dav::Depth::kInfinity;
  if (auto err = httpd::RunOffLoop(r, [=] {
        copyEntry(srcParent->Get(), srcName, dstParent->Get(), dstName, shown, deep, *failed);
      })) {
    replyText(w, 500, err.Text());
    return;
  }
  if (!failed->empty() && failed->front().path == dst.path) {
    replyErrno(w, failed->front().err);
    return;
  }
  if (crossing && failed->empty()) {
    const std::string name = srcName, shownSrc = src.path;
    if (auto err = httpd::RunErrorOffLoop(r, [srcParent, name, shownSrc] {
          return RemoveTree(srcParent->Get(), name, shownSrc);
        })) {
      replyErrno(w, err.Errno() != 0 ? err.Errno() : EIO);
      return;
    }
    s.locks.Forget(src.path);
  }
  logChange(crossing ? "move" : "copy", from, to, r.remoteAddr, r.account);
  if (failed->empty()) {
    reply(w, replaced ? 204 : 201);
    return;
  }
  std::vector<dav::ResponseOut> out;
  for (const CopyFailure& f : *failed) {
    dav::ResponseOut o;
    o.path = f.path;
    o.status = httpd::ErrnoStatus(f.err);
    out.push_back(std::move(o));
  }
  reply(w, 207, dav::WriteMultistatus(out));
}

}  // namespace tallowbin
