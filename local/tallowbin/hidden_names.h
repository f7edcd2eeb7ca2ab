#pragma once

#include <string_view>

#include "tallowbin/upload_temp_name.h"

namespace tallowbin {

// The file in the root that keeps the key of the page cookie (page_key.h).
inline constexpr std::string_view kPageKeyName = ".tallowbin-key";

// isHiddenName tells the names of the server's own files in the tree: an
// upload's temporary file and the page key. No request sees, stores or
// deletes one: listings leave them out, reads answer 404, an upload under
// such a name is refused and a delete finds nothing.
inline bool isHiddenName(std::string_view name) {
  return name == kPageKeyName || isUploadTempName(name);
}

}  // namespace tallowbin
