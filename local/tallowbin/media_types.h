#pragma once

#include "httpd/core/request.h"
#include "httpd/core/response_writer.h"

namespace tallowbin {

// setContentTypeIfMedia sets the one header that the media table gives the
// extension of r's path (compared in lower case), replacing any values it
// held: a Content-Type for common media, text and archive files, a
// Content-Disposition "attachment" for e-books. Other paths are left alone.
void setContentTypeIfMedia(httpd::ResponseWriter& w, const httpd::Request& r);

}  // namespace tallowbin
