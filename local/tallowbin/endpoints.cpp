#include "tallowbin/endpoints.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "httpd/http/error_reply.h"
#include "tallowbin/del.h"
#include "tallowbin/deliberate_request.h"
#include "tallowbin/markers.h"
#include "tallowbin/media_types.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/real_path.h"
#include "tallowbin/upload.h"
#include "tallowbin/url_path.h"

namespace tallowbin {
namespace {

// relative is a URL path as the operation log shows it, without its leading "/".
std::string_view relative(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// namesEntry tells whether the marker that ends r's path is itself the name
// of an entry there (made by other means than an upload): every link to that
// entry would run the operation instead. "/photos/__delete__" names
// /photos/__delete__; so does "/photos/__delete__/", a link into a directory
// of that name. The entry's own delete button, ".../__delete__/__delete__",
// names an entry that is normally missing, and runs.
bool namesEntry(const httpd::Request& r, const RootDir& root) {
  std::string_view path = r.path;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  struct stat st;
  return ::lstat(toRealPath(path, root).c_str(), &st) == 0;
}

// writeNamesEntry refuses with 409, before anything else is written.
void writeNamesEntry(httpd::ResponseWriter& w, Operation op) {
  httpd::ReplyError(w,
                    op == Operation::kUpload
                        ? "refused: an entry named __upload__ is here, so this URL names that "
                          "entry and stores nothing; nothing was changed"
                        : "refused: an entry named __delete__ is here, so this URL names that "
                          "entry and deletes nothing; its own delete button deletes it",
                    409);
}

}  // namespace

bool isUploaded(const httpd::Request& r) { return lastElement(r.path) == kUploadMarker; }

bool isDeleted(const httpd::Request& r) { return lastElement(r.path) == kDeleteMarker; }

httpd::Handler endpoints(httpd::Handler foo, std::shared_ptr<const RootDir> root,
                         std::shared_ptr<const PageCookie> cookie) {
  return [foo = std::move(foo), root = std::move(root), cookie = std::move(cookie)](
             httpd::ResponseWriter& w, httpd::Request& r) {
    if (const bool uploading = isUploaded(r); uploading || isDeleted(r)) {
      const Operation op = uploading ? Operation::kUpload : Operation::kDelete;
      if (const Refusal refusal = deliberateRefusal(r, op, *cookie); refusal != Refusal::kNone) {
        logFailed(uploading ? "upload" : "delete", relative(r.path), refusalText(refusal, op),
                  r.remoteAddr, {}, r.account);
        writeRefusal(w, refusal, op);
        return;
      }
      if (namesEntry(r, *root)) {
        logFailed(uploading ? "upload" : "delete", relative(r.path), "names an entry", r.remoteAddr,
                  {}, r.account);
        writeNamesEntry(w, op);
        return;
      }
    }
    if (const bool uploading = isUploaded(r); uploading || isDeleted(r)) {
      const OperationFailure failed = uploading ? upload(w, r, *root) : del(w, r, *root);
      if (failed) {
        // The client's text names URL paths; whoever runs the server reads
        // where on disk that was.
        logFailed(uploading ? "upload" : "delete", relative(r.path), failed.Text(), r.remoteAddr,
                  toRealPath(dirPart(r.path), *root), r.account);
        httpd::ReplyError(w, failed.Text(), failed.Status());
      }
      return;
    }
    setContentTypeIfMedia(w, r);
    foo(w, r);
  };
}

}  // namespace tallowbin
