/*
 * Turns the accounts-file and anonymous settings into the Access state that requests share. The
 * anonymous right is settled first, then the accounts file's place is checked and its accounts
 * loaded; out is filled only once all of that succeeded.
 */
#include "tallowbin/access_settings.h"

#include <cstdlib>
#include <memory>

#include "accounts/account.h"
#include "accounts/right.h"
#include "base/quote.h"

namespace tallowbin {
namespace {

// With a null buffer realpath allocates the result, so free must release it; a path that cannot be
// resolved gives "".
std::string realPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// insideRoot tells whether file lies under the root d; a root that does not
// exist yet holds nothing.
bool insideRoot(const std::string& file, const std::string& d) {
  // Both paths are resolved first, so that a symlink or ".." cannot hide that the file is inside.
  const std::string root = realPath(d.empty() ? "." : d);
  const std::string real = realPath(file);
  return !root.empty() && !real.empty() && accounts::WithinLimit(real, root);
}

}  // namespace

base::Error makeAccess(const std::string& accountsFile, const std::string& anonymous,
                       const std::string& d, std::shared_ptr<Access>& out) {
  out = nullptr;
  const bool configured = !accountsFile.empty();
  accounts::Right anon = accounts::DefaultAnonymousRight(configured);
  if (!anonymous.empty()) {
    const std::optional<accounts::Right> right = accounts::ParseRight(anonymous);
    if (!right)
      return base::Error("invalid value " + base::Quote(anonymous) +
                         " for anonymous: want none, read, upload or all");
    anon = *right;
  }
  // Success with out still null means nothing is restricted; without accounts, "read" goes on and
  // yields an Access that limits everyone.
  if (!configured && anon == accounts::Right::kAll) return {};

  auto access = std::make_shared<Access>();
  access->anonymous = anon;
  if (configured) {
    if (insideRoot(accountsFile, d))
      return base::Error("accounts file " + base::Quote(accountsFile) +
                         " lies inside the served directory " + base::Quote(d) +
                         ", where anyone who may read could download its hashes; keep it outside");
    access->accounts = std::make_shared<accounts::AccountsHolder>(accountsFile);
    if (base::Error err = access->accounts->Reload()) return err;
  }
  out = std::move(access);
  return {};
}

}  // namespace tallowbin
