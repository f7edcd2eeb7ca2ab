#include "tallowbin/handler.h"

#include <utility>

#include "httpd/file_server.h"
#include "tallowbin/endpoints.h"
#include "tallowbin/gzip_layer.h"
#include "tallowbin/with_del.h"

namespace tallowbin {

httpd::Handler fserve(std::string d) { return httpd::FileServer(std::move(d)); }

httpd::Handler handler(std::string d) { return gzip(endpoints(withDel(fserve(std::move(d))))); }

}  // namespace tallowbin
