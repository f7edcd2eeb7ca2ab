#pragma once

#include <string>

#include "base/error.h"
#include "tallowbin/page_cookie.h"

namespace tallowbin {

struct PageKey {
  PageCookie::Key key{};
  // A start-up warning when the key could not be kept in the root, or "".
  std::string warning;
};

// loadPageKey gives the key of the page cookie of the root: the one kept in
// its hidden file kPageKeyName, made there (mode 0600) when there is none, so
// that a restarted server, and every instance serving the same tree, accept
// the cookies of pages that are already open. The file appears whole or not
// at all and never replaces another: of instances starting together, all end
// up with the one that was linked first. Where the root cannot keep one (not
// writable, the file unreadable or not a key) the key is this process's own,
// with a warning. An error only when the system gives no random bytes.
base::Error loadPageKey(const std::string& root, PageKey& out);

}  // namespace tallowbin
