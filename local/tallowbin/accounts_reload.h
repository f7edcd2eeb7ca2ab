#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/accounts_holder.h"

namespace tallowbin {

// reloadAccounts reads holder's file again (SIGHUP, a change of the file) and
// gives the line to log: how many accounts are current now, or why the file
// was refused and the old accounts kept. Cached checks of credentials go with
// the old accounts (their generation). Costs a hash per cost class: not on a
// serving loop.
std::string reloadAccounts(accounts::AccountsHolder& holder);

// AccountsFileWatch notices a change of the accounts file by what stat tells
// (device, inode, size, modification time), so that an editor that writes in
// place and one that renames a new file over the old are both seen.
class AccountsFileWatch {
 public:
  explicit AccountsFileWatch(std::shared_ptr<accounts::AccountsHolder> holder);
  // Poll reloads when the file changed since the last look and gives the line
  // to log; nullopt when it did not change.
  std::optional<std::string> Poll();
  // Reload reloads whether or not the file changed (SIGHUP), so that the
  // next Poll does not read the same change again.
  std::string Reload();

 private:
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const;
  };
  static Stamp stampOf(const std::string& path);

  std::shared_ptr<accounts::AccountsHolder> holder_;
  std::mutex mu_;  // the watch's thread and the hangup's
  Stamp last_;
};

// watchAccountsFile starts the thread that polls holder's file once a second
// for the life of the process, logging each reload, and gives the watch for
// the hangup's Reload.
std::shared_ptr<AccountsFileWatch> watchAccountsFile(
    std::shared_ptr<accounts::AccountsHolder> holder);

}  // namespace tallowbin
