#pragma once

#include <functional>

#include "httpd/core/request.h"
#include "httpd/core/response_writer.h"

namespace httpd {

// Handler answers one request. Layers are Handlers that wrap another one.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace httpd
