#include "tallowbin/real_path.h"

#include <sys/stat.h>

#include "base/clean_path.h"
#include "httpd/core/request_memo.h"
#include "httpd/static/file_server.h"
#include "httpd/static/request_stat.h"
#include "httpd/static/shared_file_systems.h"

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
  // On a shared file system a stat can wait long: off the loop then.
  const bool offLoop = httpd::SharedFileSystemsInUse();
  // The file server looks at the same path for the same request.
  if (httpd::StatForRequest(r, dir, st, offLoop) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The file server's own test of an index page: a directory or a FIFO named
  // index.html is none, and leaves the directory its page.
  std::string index = base::JoinPath(dir, "index.html");
  return httpd::StatOnLane(r, index, st, offLoop) != 0 || !httpd::IsIndexPage(st);
}

}  // namespace

bool isDir(const httpd::Request& r, const RootDir& root) {
  // Two layers ask about every request; the second gets the first one's
  // answer, which also keeps the page head and the listing in agreement.
  if (r.memo == nullptr) return lookUpIsDir(r, root);
  if (!r.memo->directoryPage) r.memo->directoryPage = lookUpIsDir(r, root);
  return *r.memo->directoryPage;
}

}  // namespace tallowbin
