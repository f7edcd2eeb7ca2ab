#include "tallowbin/real_path.h"

#include <sys/stat.h>

#include "base/clean_path.h"
#include "httpd/request_stat.h"

namespace tallowbin {

std::string toRealPath(std::string_view p, const RootDir& root) {
  return base::UnderRoot(root.Path(), p);
}

namespace {

bool lookUpIsDir(const httpd::Request& r, const RootDir& root) {
  // Without its trailing slash a directory is answered by the file server's
  // redirect to the slashed path: a page served there would resolve its
  // relative links and its upload form one level up.
  if (!r.path.ends_with('/')) return false;
  std::string dir = toRealPath(r.path, root);
  struct stat st;
  // The file server looks at the same path for the same request.
  if (httpd::StatForRequest(r, dir, st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string index = base::JoinPath(dir, "index.html");
  return ::stat(index.c_str(), &st) != 0;
}

}  // namespace

bool isDir(const httpd::Request& r, const RootDir& root) {
  // Two layers ask about every request; the second gets the first one's
  // answer, which also keeps the page head and the listing in agreement.
  struct Memo {
    std::uint64_t serial = 0;
    std::string path;
    bool dir = false;
  };
  thread_local Memo memo;
  if (r.serial != 0 && memo.serial == r.serial && memo.path == r.path) return memo.dir;
  const bool dir = lookUpIsDir(r, root);
  memo.serial = r.serial;
  memo.path = r.path;
  memo.dir = dir;
  return dir;
}

}  // namespace tallowbin
