#include "tallowbin/del.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "httpd/off_loop.h"
#include "httpd/redirect.h"
#include "httpd/url_escape.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/real_path.h"
#include "tallowbin/remove_tree.h"
#include "tallowbin/root_dir.h"
#include "tallowbin/unique_fd.h"
#include "tallowbin/url_path.h"

namespace tallowbin {

base::Error del(httpd::ResponseWriter& w, httpd::Request& r, const RootDir& root) {
  const std::string entry = dirPart(r.path);
  const std::string target = toRealPath(entry, root);
  // Removing the root would leave the server nothing to serve.
  if (target == toRealPath("/", root)) return base::Error("refusing to delete the root directory");

  // The parent is found beneath the root; the entry itself, a link too
  // (dangling or not), is what is removed.
  const std::string parent = dirPart(entry);
  const std::string name(lastElement(entry));
  UniqueFd parentFd;
  if (int err = OpenUnderRoot(parent, parentFd, root)) return BeneathError("lstat", target, err);
  struct stat st;
  if (::fstatat(parentFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return FsError("lstat", target, errno);
  // A large tree takes seconds to remove; meanwhile the loop serves its other
  // connections. The job owns what it uses, as it may outlive this request.
  auto removed = std::make_shared<std::uint64_t>(0);
  auto parentDir = std::make_shared<UniqueFd>(std::move(parentFd));
  if (auto err = httpd::RunErrorOffLoop(
          r,
          [parentDir, name, target, removed] {
            return RemoveTree(parentDir->Get(), name, target, removed.get());
          },
          httpd::Lane::kBlocking)) {
    return err;
  }
  logDelete(std::string_view(entry).substr(1), *removed, r.remoteAddr);

  httpd::Redirect(w, r, httpd::EscapePath(parent + "/"), 303);
  return {};
}

}  // namespace tallowbin
