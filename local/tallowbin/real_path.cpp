#include "tallowbin/real_path.h"

#include <sys/stat.h>

#include "base/clean_path.h"
#include "httpd/request_memo.h"
#include "httpd/request_stat.h"
#include "tallowbin/settings.h"

namespace tallowbin {
namespace {

// The root is looked up on every call rather than cached: fs is the one place
// that holds it.
std::string root() {
  if (fs == nullptr) return "";
  const args::Arg* d = fs->Get("d");
  return d ? d->GetString() : "";
}

}  // namespace

std::string toRealPath(std::string_view p) {
  std::string rooted;
  if (!p.starts_with('/')) rooted = "/";
  rooted += p;
  return base::JoinPath(base::CleanPath(root()), base::CleanPath(rooted));
}

namespace {

bool lookUpIsDir(const httpd::Request& r) {
  // Without its trailing slash a directory is answered by the file server's
  // redirect to the slashed path: a page served there would resolve its
  // relative links and its upload form one level up.
  if (!r.path.ends_with('/')) return false;
  // A path holding a NUL byte names no file; the system call would see a
  // shorter path than the one asked for.
  if (r.path.find('\0') != std::string::npos) return false;
  std::string dir = toRealPath(r.path);
  struct stat st;
  // The file server looks at the same path for the same request.
  if (httpd::StatForRequest(r, dir, st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string index = base::JoinPath(dir, "index.html");
  return ::stat(index.c_str(), &st) != 0;
}

}  // namespace

bool isDir(const httpd::Request& r) {
  // Two layers ask about every request; the second gets the first one's
  // answer, which also keeps the page head and the listing in agreement.
  if (r.memo == nullptr) return lookUpIsDir(r);
  if (!r.memo->directoryPage) r.memo->directoryPage = lookUpIsDir(r);
  return *r.memo->directoryPage;
}

}  // namespace tallowbin
