#include "httpd/static/request_stat.h"

#include <cerrno>
#include <memory>
#include <string>

#include "httpd/core/request_memo.h"
#include "httpd/static/file_meta_cache.h"
#include "httpd/static/shared_file_systems.h"

namespace httpd {

int StatOnLane(const Request& r, std::string_view path, struct stat& st, bool offLoop) {
  if (!offLoop) {
    const std::string p(path);
    return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
  }
  // The job owns its path and its result: it may outlive the request.
  struct Stat {
    std::string path;
    struct stat st {};
  };
  auto job = std::make_shared<Stat>();
  job->path.assign(path);
  const int err = RunFileSystemCall(
      r, true, [job] { return ::stat(job->path.c_str(), &job->st) == 0 ? 0 : errno; });
  // On failure the caller's st stays as it was, so check the result before reading it.
  if (err == 0) st = job->st;
  return err;
}

int StatForRequest(const Request& r, std::string_view path, struct stat& st, bool offLoop) {
  RequestMemo::Stat* memo = r.memo != nullptr ? &r.memo->stat : nullptr;
  if (memo != nullptr && memo->valid && memo->path == path) {
    st = memo->st;
    return memo->err;
  }
  if (memo == nullptr || offLoop) {
    const int err = StatOnLane(r, path, st, offLoop);
    if (memo != nullptr) {
      memo->path.assign(path);
      memo->valid = true;
      memo->err = err;
      memo->st = st;
    }
    return err;
  }
  // The memo's string is kept from request to request: no allocation here.
  // On the loop, the loop's cache answers for a file nothing has changed.
  memo->path.assign(path);
  const int err = ThisThreadMetaCache().Stat(memo->path, st);
  memo->valid = true;
  memo->err = err;
  memo->st = st;
  return err;
}

}  // namespace httpd
