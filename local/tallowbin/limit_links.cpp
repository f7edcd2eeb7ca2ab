/*
 * Checks that a URL path still lies within one of its limits once links are followed. The cleaned
 * path is mapped into the root and resolved, then held against each limit twice, by its text and
 * by where it really leads; both must hold for the same limit.
 */
#include "tallowbin/limit_links.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "accounts/account.h"
#include "base/clean_path.h"
#include "tallowbin/real_path.h"

namespace tallowbin {
namespace {

// resolved is the file system path p names with its links followed, the
// elements that do not exist appended unresolved; false when it cannot be
// resolved.
bool resolved(std::string p, std::string& out) {
  std::string rest;
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    if (real) {
      out = base::JoinPath(real.get(), rest);
      return true;
    }
    // Only a missing element is moved to rest and its parent tried: for /srv/a/new/x with just
    // /srv/a there, the result is the real /srv/a plus new/x.
    if (errno != ENOENT) return false;
    const std::size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    rest = base::JoinPath(p.substr(slash + 1), rest);
    p.resize(slash);
  }
}

}  // namespace

bool resolvesWithin(const RootDir& root, std::string_view path,
                    const std::vector<std::string>& limits, bool entry) {
  const std::string clean = base::CleanPath("/" + std::string(path));
  std::string where;
  // For an entry only the parent is resolved; a link as last element stands for itself.
  if (entry && clean != "/") {
    const std::size_t slash = clean.find_last_of('/');
    std::string parent;
    if (!resolved(toRealPath(clean.substr(0, slash + 1), root), parent)) return false;
    where = base::JoinPath(parent, clean.substr(slash + 1));
  } else if (!resolved(toRealPath(clean, root), where)) {
    return false;
  }
  for (const std::string& limit : limits) {
    if (!accounts::WithinLimit(clean, limit)) continue;
    std::string top;
    if (resolved(toRealPath(limit, root), top) && accounts::WithinLimit(where, top)) return true;
  }
  return false;
}

}  // namespace tallowbin
