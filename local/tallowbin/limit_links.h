#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tallowbin/root_dir.h"

namespace tallowbin {

// resolvesWithin tells whether the clean URL path, as the file system
// resolves it under root, still lies inside one of the subtree limits
// resolved the same way. A limit is matched on the path's text first
// (accounts::Account::RightAt); this is the second half of it, for the
// symbolic links on the way: /photos/all -> .. must not make the whole tree
// /photos. Every link is followed, except the last element's when entry is
// set (a delete removes the link, not what it names). Elements that do not
// exist yet (an upload's new file) cannot be links and are taken as they are.
// Anything that cannot be resolved (a link loop, a directory that cannot be
// searched) counts as outside.
bool resolvesWithin(const RootDir& root, std::string_view path,
                    const std::vector<std::string>& limits, bool entry);

}  // namespace tallowbin
