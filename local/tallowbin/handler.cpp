#include "tallowbin/handler.h"

#include <memory>
#include <utility>

#include "httpd/static/file_server.h"
#include "tallowbin/clean_paths.h"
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

namespace {

// pageFor is the directory page a visitor with controls gets: the one place
// that picks the page.
httpd::DirectoryPage pageFor(const PageCookie& cookie, PageControls controls) {
  return directoryPage(cookie, controls);
}

}  // namespace

httpd::Handler handler(std::string d, const PageCookie::Key& pageKey,
                       std::shared_ptr<Access> access) {
  auto root = std::make_shared<const RootDir>(std::move(d));
  auto cookie = std::make_shared<const PageCookie>(pageKey);
  auto inner = [&](PageControls controls) {
    httpd::Handler files = fserve(root->Path(), pageFor(*cookie, controls));
    return gzip(endpoints(std::move(files), root, cookie));
  };
  if (!access) return cleanPaths(inner(PageControls{}));
  AccessChains byRight = {inner({.upload = false, .del = false}),
                          inner({.upload = true, .del = false}), inner(PageControls{})};
  return cleanPaths(tallowbin::access(std::move(byRight), std::move(access), root));
}

httpd::Handler handler(std::string d, const PageCookie::Key& pageKey) {
  return handler(std::move(d), pageKey, nullptr);
}

httpd::Handler handler(std::string d) {
  // Such a chain (a test's) accepts only the cookies of its own pages.
  PageCookie::Key key{};
  randomPageKey(key);
  return handler(std::move(d), key);
}

}  // namespace tallowbin
