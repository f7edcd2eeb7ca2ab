#pragma once

#include "args/argset.h"

namespace tallowbin {

// appendSettings adds the server's settings to set, in this order:
// p (port, "8100"), d (root directory, "./public") and dav (WebDAV, false).
void appendSettings(args::ArgSet& set);

}  // namespace tallowbin
