#include "tallowbin/settings.h"

namespace tallowbin {

void appendSettings(args::ArgSet& set) {
  set.Append(args::STRING, "p", "port to serve", "8100");
  set.Append(args::STRING, "d", "static path to serve", "./public");
  set.Append(args::BOOL, "dav", "serve WebDAV (mount the share as a drive)", false);
}

}  // namespace tallowbin
