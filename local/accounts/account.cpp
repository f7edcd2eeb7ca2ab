/*
 * Cleans a requested path and compares it with each limit in turn; one that covers it yields the
 * account's whole right.
 */
#include "accounts/account.h"

#include <string>

#include "base/clean_path.h"

namespace accounts {

bool WithinLimit(std::string_view path, std::string_view limit) {
  // Every rooted path lies below "/", but the test below would want a '/' at index 1 and so refuse
  // "/x".
  if (limit == "/") return true;
  return path.starts_with(limit) && (path.size() == limit.size() || path[limit.size()] == '/');
}

Right Account::RightAt(std::string_view path) const {
  if (limits.empty()) return right;
  const std::string clean = base::CleanPath("/" + std::string(path));
  for (const std::string& limit : limits) {
    if (WithinLimit(clean, limit)) return right;
  }
  return Right::kNone;
}

}  // namespace accounts
