/*
 * Declares the server's settings with their help texts and defaults, and checks the text of the
 * page setting. The set holds page as a plain string, so a wrong word is only caught when
 * pageKindOf turns it into a PageKind. Both functions keep no state.
 */
#include "tallowbin/settings.h"

#include <string>

#include "base/quote.h"

namespace tallowbin {

void appendSettings(args::ArgSet& set) {
  set.Append(args::STRING, "p", "port to serve", "8100");
  set.Append(args::STRING, "d", "static path to serve", "./public");
  set.Append(args::STRING, "page", "directory page: plain or rich", "plain");
  set.Append(args::STRING, "accounts",
             "`file` of accounts, one NAME:HASH[:RIGHT[@/path,...]] a line; empty: no accounts",
             "");
  set.Append(args::STRING, "anonymous",
             "what a visitor without valid credentials may do: none, read, upload or all; "
             "empty: all without accounts, none with them",
             "");
  // Both set: the port serves HTTPS (https_setting.h).
  set.Append(args::STRING, "tlscert", "PEM `file` of the HTTPS certificate and its chain", "");
  set.Append(args::STRING, "tlskey", "PEM `file` of the HTTPS certificate's private key", "");
  set.Append(args::BOOL, "dav", "serve WebDAV (mount the share as a drive)", false);
}

// The match is exact: "Rich" and "" are errors. On an error out keeps its old value; an empty
// Error means success.
base::Error pageKindOf(std::string_view text, PageKind& out) {
  if (text == "plain") {
    out = PageKind::kPlain;
  } else if (text == "rich") {
    out = PageKind::kRich;
  } else {
    return base::Error("invalid value " + base::Quote(text) +
                       " for setting page: want plain or rich");
  }
  return {};
}

}  // namespace tallowbin
