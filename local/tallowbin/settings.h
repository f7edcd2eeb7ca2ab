#pragma once

#include "args/argset.h"

namespace tallowbin {

// appendSettings adds the server's two settings to set, in this order:
// p (port, "8100") and d (root directory, "./public"), then tlscert and
// tlskey (the HTTPS certificate and key files, "" for plain HTTP).
void appendSettings(args::ArgSet& set);

}  // namespace tallowbin
