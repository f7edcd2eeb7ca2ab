#pragma once

// LinesOf splits text the way tests read a log or a report: each line keeps
// its line feed, so that a line cut short (a last one without it) shows.

#include <string>
#include <vector>

namespace httpd::testutil {

inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    out.push_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  return out;
}

}  // namespace httpd::testutil
