#include "tallowbin/settings.h"

namespace tallowbin {

void appendSettings(args::ArgSet& set) {
  set.Append(args::STRING, "p", "port to serve", "8100");
  set.Append(args::STRING, "d", "static path to serve", "./public");
  set.Append(args::STRING, "accounts",
             "`file` of accounts, one NAME:HASH[:RIGHT[@/path,...]] a line; empty: no accounts",
             "");
  set.Append(args::STRING, "anonymous",
             "what a visitor without valid credentials may do: none, read, upload or all; "
             "empty: all without accounts, none with them",
             "");
}

}  // namespace tallowbin
