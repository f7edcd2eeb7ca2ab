#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tallowbin/access.h"

namespace tallowbin {

// makeAccess reads the settings accounts (the file's path) and anonymous
// into out, reading the accounts file once. An anonymous text that is not
// none, read, upload or all, and an accounts file that cannot be read or
// holds a fault ("FILE:LINE: why"), are errors: the server does not start
// (exit status 2). So is an accounts file inside the root d (links
// resolved): whoever may read there could download its hashes and guess at
// them offline, where no throttle holds. With neither setting given, or one that changes nothing
// (no accounts and anonymous all), out is null: no access layer, and the
// server behaves as it always has.
base::Error makeAccess(const std::string& accountsFile, const std::string& anonymous,
                       const std::string& d, std::shared_ptr<Access>& out);

}  // namespace tallowbin
