#include "tallowbin/handler.h"

#include <memory>
#include <utility>

#include "httpd/static/file_server.h"
#include "tallowbin/clean_paths.h"
#include "tallowbin/dav_layer.h"
#include "tallowbin/directory_page.h"
#include "tallowbin/endpoints.h"
#include "tallowbin/gzip_layer.h"
#include "tallowbin/hidden_names.h"
#include "tallowbin/rich_page.h"
#include "tallowbin/root_dir.h"
#include "tallowbin/stale_uploads.h"
#include "tallowbin/zip_download.h"

namespace tallowbin {

httpd::Handler fserve(std::string d, std::optional<httpd::DirectoryPage> page) {
  // The server's own files (uploads in progress, those a killed server left
  // behind, the page key) are not entries of the tree; a listing that comes
  // across a stale upload removes it.
  httpd::FileServerOptions options;
  options.hidden = isHiddenName;
  options.onHiddenListed = removeIfStaleUpload;
  options.page = std::move(page);
  return httpd::FileServer(std::move(d), std::move(options));
}

httpd::DirectoryPage pageOf(const PageChoice& choice, const PageCookie& cookie) {
  if (choice.kind == PageKind::kRich) return richPage(cookie, {choice.controls, choice.qrSvg});
  return directoryPage(cookie, choice.controls);
}

httpd::Handler handler(std::string d, const PageCookie::Key& pageKey, const PageChoice& page,
                       std::shared_ptr<Access> access, bool dav) {
  auto root = std::make_shared<const RootDir>(std::move(d));
  auto cookie = std::make_shared<const PageCookie>(pageKey);
  auto inner = [&](PageControls controls) {
    PageChoice choice = page;
    choice.controls = controls;
    httpd::Handler files = fserve(root->Path(), pageOf(choice, *cookie));
    httpd::Handler pages = endpoints(std::move(files), root, cookie);
    if (dav) pages = davLayer(std::move(pages), root, cookie);
    return gzip(std::move(pages));
  };
  // The archive goes outside compression (it holds its own) and, with
  // access, inside it: reading a folder needs the read right.
  if (!access) return cleanPaths(zipDownload(inner(page.controls), root));
  AccessChains byRight = {zipDownload(inner({.upload = false, .del = false}), root),
                          zipDownload(inner({.upload = true, .del = false}), root),
                          zipDownload(inner(page.controls), root)};
  return cleanPaths(tallowbin::access(std::move(byRight), std::move(access), root));
}

httpd::Handler handler(std::string d) {
  // Such a chain (a test's) accepts only the cookies of its own pages.
  PageCookie::Key key{};
  randomPageKey(key);
  return handler(std::move(d), key);
}

}  // namespace tallowbin
