#pragma once

#include "args/argset.h"

namespace tallowbin {

// appendSettings adds the server's settings to set, in this order: p (port,
// "8100"), d (root directory, "./public"), accounts (the accounts file, ""
// for none) and anonymous (the right of a visitor without valid credentials,
// "" for the default; access_settings.h).
void appendSettings(args::ArgSet& set);

}  // namespace tallowbin
