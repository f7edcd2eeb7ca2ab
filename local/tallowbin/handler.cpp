#include "tallowbin/handler.h"

#include <memory>
#include <utility>

#include "httpd/file_server.h"
#include "tallowbin/endpoints.h"
#include "tallowbin/gzip_layer.h"
#include "tallowbin/root_dir.h"
#include "tallowbin/stale_uploads.h"
#include "tallowbin/upload_temp_name.h"
#include "tallowbin/with_del.h"

namespace tallowbin {

httpd::Handler fserve(std::string d) {
  // Uploads in progress, and those a killed server left behind, are not
  // entries of the tree; a listing that comes across a stale one removes it.
  httpd::FileServerOptions options;
  options.hidden = isUploadTempName;
  options.onHiddenListed = removeIfStaleUpload;
  return httpd::FileServer(std::move(d), std::move(options));
}

httpd::Handler handler(std::string d) {
  auto root = std::make_shared<const RootDir>(std::move(d));
  return gzip(endpoints(withDel(fserve(root->Path()), root), root));
}

}  // namespace tallowbin
