/*
 * Searches the request's Accept-Encoding lines for a "gzip" item, cutting each value at its commas
 * and stopping at the first match.
 */
#include "gziphttp/can.h"

#include <string_view>

#include "base/ascii.h"

namespace gziphttp {

bool Can(const httpd::Request& r) {
  for (std::string_view value : r.header.Values("Accept-Encoding")) {
    while (true) {
      std::size_t comma = value.find(',');
      if (base::TrimBlanks(value.substr(0, comma)) == "gzip") return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace gziphttp
