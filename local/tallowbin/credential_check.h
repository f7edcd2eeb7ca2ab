#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "accounts/accounts.h"
#include "accounts/basic_credentials.h"
#include "accounts/credential_cache.h"
#include "accounts/siphash.h"
#include "httpd/core/request.h"

namespace tallowbin {

// CredentialChecks checks credentials against the accounts on the work pool
// and remembers those that passed (credential_cache.h). Checks of the same
// pair that arrive while one is running wait for its answer instead of
// computing the hash again: a browser opens several connections at once, and
// a crowd of clients with one password could otherwise queue hash after hash
// of tens of milliseconds on the pool. Shared by every serving thread.
class CredentialChecks {
 public:
  CredentialChecks();

  // Passes tells whether creds name an account of snapshot with its
  // password, suspending only r's task while a hash is computed.
  bool Passes(httpd::Request& r, const std::shared_ptr<const accounts::Accounts>& snapshot,
              const accounts::BasicCredentials& creds);

 private:
  struct TagHash {
    std::size_t operator()(const accounts::SipTag& t) const;
  };
  // What the checks in flight share; a job may outlive the request (and the
  // layer) that started it.
  struct Running {
    std::mutex mu;
    std::unordered_map<accounts::SipTag, std::shared_future<bool>, TagHash> byTag;
  };

  std::shared_ptr<accounts::CredentialCache> passed_ =
      std::make_shared<accounts::CredentialCache>();
  const accounts::SipKey key_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace tallowbin
