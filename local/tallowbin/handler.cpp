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
#include "tallowbin/root_dir.h"
#include "tallowbin/stale_uploads.h"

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

httpd::Handler handler(std::string d, const PageCookie::Key& pageKey, bool dav) {
  auto root = std::make_shared<const RootDir>(std::move(d));
  auto cookie = std::make_shared<const PageCookie>(pageKey);
  httpd::Handler files = fserve(root->Path(), directoryPage(*cookie));
  httpd::Handler pages = endpoints(std::move(files), root, cookie);
  if (dav) pages = davLayer(std::move(pages), root, std::move(cookie));
  return cleanPaths(gzip(std::move(pages)));
}

httpd::Handler handler(std::string d) {
  // Such a chain (a test's) accepts only the cookies of its own pages.
  PageCookie::Key key{};
  randomPageKey(key);
  return handler(std::move(d), key);
}

}  // namespace tallowbin
