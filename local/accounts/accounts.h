#pragma once

// Accounts: who may do what.
//
// An accounts file (accounts_file.h) names accounts with crypt(3) password
// hashes, a right each (right.h) and optional subtree limits. The HTTP layer
// is meant to use this library per request as follows; the library itself
// starts no threads and does no I/O but reading the file:
//
//   snapshot = holder.Current()                    AccountsHolder; one per request
//   creds = ParseBasicCredentials(Authorization)   none: anonymous
//   if creds:
//     throttle.Check(address, now)                 refused: 429 with Retry-After,
//                                                  no hash; log when .log (once)
//     cache.Knows(snapshot->Generation(), name, password, now)   yes: authenticated
//     else, ON THE WORK POOL (tens of ms by design, never on a serving loop):
//       snapshot->Check(name, password)
//         yes: cache.Remember(same arguments)      authenticated
//         no:  throttle.Failed(address, now)       go on as anonymous
//   right = EffectiveRight(*snapshot, name if authenticated, anonymous, path)
//   less than the operation needs: 401 with WWW-Authenticate when not
//   authenticated, else 403 saying which right is missing.
//
// A request without credentials counts as no failure (browsers ask without
// them first). The address is the peer's as text; for IPv6, passing its /64
// prefix keeps one host from cycling through its own addresses.
//
// What is kept: the snapshot holds the hashes, never a password; the cache
// keeps a keyed hash (SipHash under a random per-process key) of name and
// password for five minutes and forgets everything when the generation
// changes; the throttle keeps failure times per address. What is logged:
// the account name of each upload, delete and refusal, a reload's error,
// the throttle's one line per blocked address; never a password. The
// library's texts never hold a password or a hash, so they are safe to log.
//
// Reload (SIGHUP, a change of the file): holder.Reload(), off the serving
// loops; a bad file keeps the old accounts and returns the error to log. At
// start-up the first Reload's error ends the process (exit status 2).
//
// The path given to EffectiveRight is the decoded URL path (no encoded
// slashes left); it is cleaned again there. Symbolic links that lead out of
// a limit are the file layer's to refuse: this library never asks the file
// system.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "accounts/right.h"

namespace accounts {

// Accounts is one read of the accounts file, never changed once made; a
// reload makes a new one with the next generation.
class Accounts {
 public:
  Accounts() = default;  // no accounts, generation 0
  Accounts(std::vector<Account> list, std::uint64_t generation);

  std::uint64_t Generation() const { return generation_; }
  std::size_t Size() const { return list_.size(); }
  bool Empty() const { return list_.empty(); }

  // Find is the account called name, or nullptr.
  const Account* Find(std::string_view name) const;

  // Check tells whether password is the password of the account called name.
  // It computes one hash either way: for an unknown name it checks against a
  // hash of the most common cost class in the file, so that the time taken
  // does not tell which names exist. Tens of milliseconds: call it on a work
  // pool thread. Safe from several threads at once.
  bool Check(std::string_view name, std::string_view password) const;

 private:
  std::vector<Account> list_;
  std::map<std::string, std::size_t, std::less<>> byName_;
  std::size_t decoy_ = 0;  // the account whose hash stands in for unknown names
  std::uint64_t generation_ = 0;
};

// EffectiveRight is what a visitor may do at the decoded URL path: the right
// of the authenticated account (a name Check accepted; nullopt when there is
// none) inside its limits, or the anonymous right, whichever is more. A
// limited account has no right of its own outside its subtrees, but the
// anonymous right is everybody's.
Right EffectiveRight(const Accounts& accounts, std::optional<std::string_view> account,
                     Right anonymous, std::string_view path);

}  // namespace accounts
