#include "tallowbin/access_settings.h"

#include "accounts/right.h"
#include "base/quote.h"

namespace tallowbin {

base::Error makeAccess(const std::string& accountsFile, const std::string& anonymous,
                       std::shared_ptr<Access>& out) {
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
  if (!configured && anon == accounts::Right::kAll) return {};

  auto access = std::make_shared<Access>();
  access->anonymous = anon;
  if (configured) {
    access->accounts = std::make_shared<accounts::AccountsHolder>(accountsFile);
    if (base::Error err = access->accounts->Reload()) return err;
  }
  out = std::move(access);
  return {};
}

}  // namespace tallowbin
