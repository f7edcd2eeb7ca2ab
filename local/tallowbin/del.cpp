#include "tallowbin/del.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "httpd/core/off_loop.h"
#include "httpd/http/redirect.h"
#include "httpd/http/url_escape.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/hidden_names.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/real_path.h"
#include "tallowbin/remove_tree.h"
#include "tallowbin/root_dir.h"
#include "tallowbin/unique_fd.h"
#include "tallowbin/url_path.h"

namespace tallowbin {

OperationFailure del(httpd::ResponseWriter& w, httpd::Request& r, const RootDir& root) {
  const std::string entry = dirPart(r.path);
  // Removing the root would leave the server nothing to serve.
  if (toRealPath(entry, root) == toRealPath("/", root))
    return OperationFailure(403, "refusing to delete the root directory");

  // The parent is found beneath the root; the entry itself, a link too
  // (dangling or not), is what is removed.
  const std::string parent = dirPart(entry);
  const std::string name(lastElement(entry));
  // The server's own files are not entries of the tree: none is found here.
  if (isHiddenName(name)) return OperationFailure(FsError("lstat", entry, ENOENT));
  UniqueFd parentFd;
  if (int err = OpenUnderRoot(parent, parentFd, root))
    return OperationFailure(BeneathError("lstat", entry, err));
  struct stat st;
  if (::fstatat(parentFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return OperationFailure(FsError("lstat", entry, errno));
  // A large tree takes seconds to remove; meanwhile the loop serves its other
  // connections. The job owns what it uses, as it may outlive this request.
  auto removed = std::make_shared<std::uint64_t>(0);
  auto parentDir = std::make_shared<UniqueFd>(std::move(parentFd));
  if (auto err = httpd::RunErrorOffLoop(
          r,
          [parentDir, name, entry, removed] {
            return RemoveTree(parentDir->Get(), name, entry, removed.get());
          },
          httpd::Lane::kBlocking)) {
    return OperationFailure(err);
  }
  logDelete(std::string_view(entry).substr(1), *removed, r.remoteAddr, r.account);

  httpd::Redirect(w, r, httpd::EscapePath(parent + "/"), 303);
  return {};
}

}  // namespace tallowbin
