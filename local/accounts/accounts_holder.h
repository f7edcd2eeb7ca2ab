#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "accounts/accounts.h"
#include "base/error.h"

namespace accounts {

// AccountsHolder holds the accounts read from one file and swaps them for a
// new read on Reload, while requests go on with the snapshot they took.
// Safe from several threads at once.
class AccountsHolder {
 public:
  explicit AccountsHolder(std::string path);

  const std::string& Path() const { return path_; }

  // Current is the accounts of the last good read (none, generation 0,
  // before the first).
  std::shared_ptr<const Accounts> Current() const;

  // Reload reads the file again. When it is good its accounts become current
  // with the next generation; otherwise the current ones stay and the error
  // ("FILE:LINE: why") is returned for the caller to log or, at start-up, to
  // stop on. Costs a hash per cost class in the file: not on a serving loop.
  base::Error Reload();

 private:
  const std::string path_;
  std::mutex reload_;  // one read at a time, so generations follow the order of reads
  mutable std::mutex mu_;
  std::shared_ptr<const Accounts> current_;
};

}  // namespace accounts
