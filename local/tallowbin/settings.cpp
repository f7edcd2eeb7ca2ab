#include "tallowbin/settings.h"

#include <string>

#include "base/quote.h"

namespace tallowbin {

void appendSettings(args::ArgSet& set) {
  set.Append(args::STRING, "p", "port to serve", "8100");
  set.Append(args::STRING, "d", "static path to serve", "./public");
  set.Append(args::STRING, "page", "directory page: plain or rich", "plain");
}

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
