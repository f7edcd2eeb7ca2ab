#include "tallowbin/zip_download.h"

#include <cerrno>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "httpd/http/errno_status.h"
#include "httpd/http/error_reply.h"
#include "tallowbin/hidden_names.h"
#include "tallowbin/zip_stream.h"
#include "tallowbin/zip_tree_walk.h"

namespace tallowbin {
namespace {

// The name of the archive of the root itself, which has no name in its URL.
constexpr std::string_view kRootArchiveName = "files";

// RFC 8187 attr-char: what may stand unencoded in filename*.
bool isAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// folderName is the last element of the URL path of a directory.
std::string folderName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(kRootArchiveName) : std::string(name);
}

// namesHidden tells whether an element of path is one of the server's own
// names, which no request sees (hidden_names.h).
bool namesHidden(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    if (isHiddenName(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

bool isZipDownload(const httpd::Request& r) {
  if (r.method != "GET") return false;
  std::string_view q = r.rawQuery;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    if (q.substr(0, amp) == "download=zip") return true;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

std::string zipDisposition(std::string_view name) {
  std::string fallback;
  std::string encoded;
  bool ascii = true;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (c >= 0x80 || !plain) ascii = false;
    fallback.push_back(plain ? ch : '_');
    if (isAttrChar(c)) {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back("0123456789ABCDEF"[c >> 4]);
      encoded.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  std::string v = "attachment; filename=\"" + fallback + ".zip\"";
  if (!ascii) v += "; filename*=UTF-8''" + encoded + ".zip";
  return v;
}

httpd::Handler zipDownload(httpd::Handler foo, std::shared_ptr<const RootDir> root) {
  return
      [foo = std::move(foo), root = std::move(root)](httpd::ResponseWriter& w, httpd::Request& r) {
        if (!isZipDownload(r) || r.path.empty() || r.path.back() != '/' || namesHidden(r.path)) {
          foo(w, r);
          return;
        }
        UniqueFd dir;
        if (int err = OpenUnderRoot(r.path, dir, *root); err != 0) {
          // A link out of the root is refused; anything else (no such directory,
          // a file) is foo's to answer, as it would without the query.
          if (err != EXDEV) {
            foo(w, r);
            return;
          }
          base::Error e = BeneathError("open", r.path, err);
          httpd::ReplyError(w, e.Text(), httpd::ErrnoStatus(e.Errno()));
          return;
        }
        const std::string name = folderName(r.path);
        httpd::HeaderMap& h = w.Header();
        h.Set("Content-Type", "application/zip");
        h.Set("Content-Disposition", zipDisposition(name));
        // Made afresh on every request: no validator, nothing to cache.
        h.Set("Cache-Control", "no-store");
        w.WriteHeader(200);
        // A HEAD gets the GET answer's head: a body of unknown length to come.
        w.ExpectBody(std::uint64_t{1} << 32);
        if (w.BodyDropped()) return;
        ZipTreeWalk walk(std::move(dir), name);
        ZipStream stream(w, r);
        if (base::Error err = stream.Run(walk)) {
          // Cut short rather than ended: the client must not take what it got for
          // a whole archive.
          w.Abort();
          base::Log("zip " + base::Quote(r.path) + " cut short: " + err.Text());
        } else if (walk.Skipped() != 0) {
          base::Log("zip " + base::Quote(r.path) + " left out " + std::to_string(walk.Skipped()) +
                    " entries that could not be opened or lead out of it");
        }
      };
}

}  // namespace tallowbin
