#include "tallowbin/endpoints.h"

#include <string>
#include <string_view>
#include <utility>

#include "httpd/error_reply.h"
#include "httpd/html_escape.h"
#include "tallowbin/del.h"
#include "tallowbin/deliberate_request.h"
#include "tallowbin/media_types.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/real_path.h"
#include "tallowbin/upload.h"
#include "tallowbin/url_path.h"

namespace tallowbin {
namespace {

constexpr std::string_view kUploadMarker = "__upload__";
constexpr std::string_view kDeleteMarker = "__delete__";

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

}  // namespace

void writeMeta(httpd::ResponseWriter& w) { w.Write(kPageHead); }

void writeForm(httpd::ResponseWriter& w) { w.Write(kUploadForm); }

bool isUploaded(const httpd::Request& r) { return lastElement(r.path) == kUploadMarker; }

bool isDeleted(const httpd::Request& r) { return lastElement(r.path) == kDeleteMarker; }

httpd::Handler endpoints(httpd::Handler foo, std::shared_ptr<const RootDir> root) {
  return
      [foo = std::move(foo), root = std::move(root)](httpd::ResponseWriter& w, httpd::Request& r) {
        // Decided before the page head, which a marker path that is also a
        // directory page would otherwise get in front of the refusal.
        if (const bool uploading = isUploaded(r); uploading || isDeleted(r)) {
          const Operation op = uploading ? Operation::kUpload : Operation::kDelete;
          if (const Refusal refusal = deliberateRefusal(r, op); refusal != Refusal::kNone) {
            logFailed(uploading ? "upload" : "delete", relative(r.path), refusalText(refusal, op),
                      r.remoteAddr);
            writeRefusal(w, refusal, op);
            return;
          }
        }
        if (isDir(r, *root)) {
          writeMeta(w);
          writeForm(w);
        }
        if (const bool uploading = isUploaded(r); uploading || isDeleted(r)) {
          const OperationFailure failed = uploading ? upload(w, r, *root) : del(w, r, *root);
          if (failed) {
            // The client's text names URL paths; whoever runs the server
            // reads where on disk that was.
            logFailed(uploading ? "upload" : "delete", relative(r.path), failed.Text(),
                      r.remoteAddr, toRealPath(dirPart(r.path), *root));
            answerFailure(w, r, *root, failed);
          }
          return;
        }
        setContentTypeIfMedia(w, r);
        foo(w, r);
      };
}

}  // namespace tallowbin
