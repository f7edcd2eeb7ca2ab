#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/accounts_holder.h"
#include "accounts/login_throttle.h"
#include "accounts/right.h"
#include "httpd/core/handler.h"
#include "tallowbin/credential_check.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// Access is what the access layer keeps between requests: the accounts (none
// when no accounts file is set), what a visitor without valid credentials may
// do, the checks that passed and the failures per address. Shared by every
// serving thread; each part locks for itself.
struct Access {
  std::shared_ptr<accounts::AccountsHolder> accounts;  // null: no accounts file
  accounts::Right anonymous = accounts::Right::kAll;
  CredentialChecks checks;
  accounts::LoginThrottle throttle;
};

// AccessChains are the inner chains by the visitor's right where the request
// goes, read, upload and all: they differ in the page they make (its controls
// follow the right).
using AccessChains = std::array<httpd::Handler, 3>;

// access decides who is asking and whether they may do what the request asks
// (needed_rights.h), before any inner layer runs, and passes the request on
// to the chain of the visitor's right at its path, with Request::account set:
//
// - Basic credentials (RFC 7617) are checked against the accounts; a hash
//   costs tens of milliseconds by design, so the check runs on the work
//   pool's CPU lane and a pair that passed is remembered (credential_check.h)
//   so that a keep-alive client pays once. Credentials that fail leave the
//   visitor anonymous and count against its address (login_throttle.h); an
//   address over the limit gets 429 with Retry-After, and no hash is computed
//   for it.
// - Without valid credentials and with too little anonymous right: 401 with
//   WWW-Authenticate, so a browser asks for a name and password.
// - An account with too little right: 403, one line naming the right.
//
// Refusals of changes, and every 403, go to the operation log with the
// account; a 401 to a read does not (every browser's first request gets one).
// Passwords are never logged or kept.
httpd::Handler access(AccessChains byRight, std::shared_ptr<Access> state,
                      std::shared_ptr<const RootDir> root);

// throttleKey is the address the throttle counts failures for, from a
// remoteAddr ("ip:port", "[v6]:port"): the IPv4 address, or the /64 prefix of
// an IPv6 one, so that one host cannot cycle through its own addresses.
std::string throttleKey(std::string_view remoteAddr);

}  // namespace tallowbin
