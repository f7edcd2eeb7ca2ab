/*
 * Cuts a URL path apart with backward searches for slashes and dots; lastElement and extension
 * return views that borrow the caller's characters, while dirPart builds its own string.
 */
#include "tallowbin/url_path.h"

#include "base/clean_path.h"

namespace tallowbin {

std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string dirPart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The leading slash roots what CleanPath gets, so "/../../x" cannot climb above "/".
  std::string dir = "/";
  if (slash != std::string_view::npos) dir += path.substr(0, slash);
  return base::CleanPath(dir);
}

std::string_view extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace tallowbin
