/*
 * Looks accounts up by name through an index into the list, checks passwords and works out rights.
 * The constructor builds the index and picks the decoy that Check later hashes against.
 */
#include "accounts/accounts.h"

#include <algorithm>
#include <utility>

#include "accounts/password_hash.h"

namespace accounts {

Accounts::Accounts(std::vector<Account> list, std::uint64_t generation)
    : list_(std::move(list)), generation_(generation) {
  std::map<std::string_view, std::size_t> classSize;
  std::size_t most = 0;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    byName_.emplace(list_[i].name, i);
    // The decoy moves only when a class exceeds the highest count so far: for classes A, B, B it
    // is account 0, then account 2.
    const std::size_t n = ++classSize[CostClass(list_[i].hash)];
    if (n > most) {
      most = n;
      decoy_ = i;
    }
  }
}

const Account* Accounts::Find(std::string_view name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &list_[it->second];
}

bool Accounts::Check(std::string_view name, std::string_view password) const {
  if (list_.empty()) return false;
  const Account* account = Find(name);
  // The hash is computed before the result looks at account, so an unknown name costs one too.
  const bool match = MatchesHash(password, (account != nullptr ? *account : list_[decoy_]).hash);
  return account != nullptr && match;
}

Right EffectiveRight(const Accounts& accounts, std::optional<std::string_view> account,
                     Right anonymous, std::string_view path) {
  if (!account) return anonymous;
  const Account* found = accounts.Find(*account);
  if (found == nullptr) return anonymous;
  return std::max(anonymous, found->RightAt(path));
}

}  // namespace accounts
