#include "tallowbin/del.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "httpd/redirect.h"
#include "httpd/url_escape.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/real_path.h"
#include "tallowbin/remove_tree.h"
#include "tallowbin/url_path.h"

namespace tallowbin {

base::Error del(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string entry = dirPart(r.path);
  const std::string target = toRealPath(entry);
  // Removing the root would leave the server nothing to serve.
  if (target == toRealPath("/")) return base::Error("refusing to delete the root directory");

  // lstat, so that a link, dangling or not, is the entry removed.
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return FsError("lstat", target, errno);
  if (auto err = RemoveTree(target)) return err;

  httpd::Redirect(w, r, httpd::EscapePath(dirPart(entry) + "/"), 303);
  return {};
}

}  // namespace tallowbin
