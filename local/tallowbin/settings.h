#pragma once

#include "args/argset.h"

namespace tallowbin {

// fs holds the server's settings. main sets and resolves it before serving
// starts and hands the root to the chain (handler) once; no request reads it.
extern args::ArgSet* fs;

// appendSettings adds the server's two settings to set, in this order:
// p (port, "8100") and d (root directory, "./public").
void appendSettings(args::ArgSet& set);

}  // namespace tallowbin
