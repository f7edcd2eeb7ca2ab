#pragma once

#include "httpd/core/handler.h"

namespace tallowbin {

// gzip is the outermost layer. For a request that accepts gzip it hands foo a
// compressing writer over w and finishes the gzip stream when foo is done,
// however foo ends; other requests reach foo unchanged.
httpd::Handler gzip(httpd::Handler foo);

}  // namespace tallowbin
