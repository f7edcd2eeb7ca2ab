#pragma once

#include <string>
#include <string_view>

#include "tallowbin/root_dir.h"

namespace tallowbin {

// toRealPath maps a URL path onto the file-system path it names under root,
// by lexical cleaning alone (base::UnderRoot, the static file server's own
// mapping): ".." never climbs above the root, and the empty root is the
// working directory.
std::string toRealPath(std::string_view p, const RootDir& root);

}  // namespace tallowbin
