#include "tallowbin/endpoints.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "httpd/http/error_reply.h"
#include "httpd/http/html_escape.h"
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

constexpr std::string_view kPageHead =
    "\n"
    "      <head>\n"
    "         <meta charset=\"UTF-8\"/>\n"
    "         <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"/>\n"
    "      </head>\n"
    "   ";

constexpr std::string_view kUploadForm =
    "\n"
    "      <form enctype=\"multipart/form-data\" action=\"./__upload__\" method=\"post\">\n"
    "         <input type=\"file\" name=\"file\" required/>\n"
    "         <input type=\"submit\" value=\"upload\"/>\n"
    "      </form>\n"
    "   ";

// answerFailure answers with the failure's status and text. The text can hold
// request bytes (a file name); after the page head it is part of an HTML page
// whose status has gone out, so there it only follows, escaped. Elsewhere it
// is plain text that no browser may read as anything else.
void answerFailure(httpd::ResponseWriter& w, const httpd::Request& r, const RootDir& root,
                   const OperationFailure& failed) {
  if (isDir(r, root)) {
    w.Write(httpd::EscapeHtml(failed.Text()) + '\n');
    return;
  }
  httpd::ReplyError(w, failed.Text(), failed.Status());
}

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

void writeMeta(httpd::ResponseWriter& w) { w.Write(kPageHead); }

void writeForm(httpd::ResponseWriter& w) { w.Write(kUploadForm); }

bool isUploaded(const httpd::Request& r) { return lastElement(r.path) == kUploadMarker; }

bool isDeleted(const httpd::Request& r) { return lastElement(r.path) == kDeleteMarker; }

httpd::Handler endpoints(httpd::Handler foo, std::shared_ptr<const RootDir> root,
                         std::shared_ptr<const PageCookie> cookie) {
  return [foo = std::move(foo), root = std::move(root), cookie = std::move(cookie)](
             httpd::ResponseWriter& w, httpd::Request& r) {
    // Decided before the page head, which a marker path that is also a
    // directory page would otherwise get in front of the refusal.
    if (const bool uploading = isUploaded(r); uploading || isDeleted(r)) {
      const Operation op = uploading ? Operation::kUpload : Operation::kDelete;
      if (const Refusal refusal = deliberateRefusal(r, op, *cookie); refusal != Refusal::kNone) {
        logFailed(uploading ? "upload" : "delete", relative(r.path), refusalText(refusal, op),
                  r.remoteAddr);
        writeRefusal(w, refusal, op);
        return;
      }
      if (namesEntry(r, *root)) {
        logFailed(uploading ? "upload" : "delete", relative(r.path), "names an entry",
                  r.remoteAddr);
        writeNamesEntry(w, op);
        return;
      }
    }
    if (isDir(r, *root)) {
      w.Header().Add("Set-Cookie", cookie->SetCookie());
      writeMeta(w);
      writeForm(w);
    }
    if (const bool uploading = isUploaded(r); uploading || isDeleted(r)) {
      const OperationFailure failed = uploading ? upload(w, r, *root) : del(w, r, *root);
      if (failed) {
        // The client's text names URL paths; whoever runs the server reads
        // where on disk that was.
        logFailed(uploading ? "upload" : "delete", relative(r.path), failed.Text(), r.remoteAddr,
                  toRealPath(dirPart(r.path), *root));
        answerFailure(w, r, *root, failed);
      }
      return;
    }
    setContentTypeIfMedia(w, r);
    foo(w, r);
  };
}

}  // namespace tallowbin
