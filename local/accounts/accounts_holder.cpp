/*
 * Puts a new immutable snapshot of an accounts file in place after each good read; Reload takes
 * reload_ before mu_.
 */
#include "accounts/accounts_holder.h"

#include <utility>
#include <vector>

#include "accounts/accounts_file.h"

namespace accounts {

AccountsHolder::AccountsHolder(std::string path)
    : path_(std::move(path)), current_(std::make_shared<const Accounts>()) {}

std::shared_ptr<const Accounts> AccountsHolder::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

base::Error AccountsHolder::Reload() {
  std::lock_guard reading(reload_);
  std::vector<Account> list;
  if (base::Error err = ReadAccountsFile(path_, list)) return err;
  auto next = std::make_shared<const Accounts>(std::move(list), Current()->Generation() + 1);
  // Current() above has already released mu_, so this cannot deadlock, and readers wait for the
  // swap, not for the file.
  std::lock_guard lock(mu_);
  current_ = std::move(next);
  return {};
}

}  // namespace accounts
