#include "tallowbin/access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "accounts/basic_credentials.h"
#include "base/log.h"
#include "base/quote.h"
#include "httpd/core/off_loop.h"
#include "httpd/http/error_reply.h"
#include "tallowbin/limit_links.h"
#include "tallowbin/markers.h"
#include "tallowbin/needed_rights.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/url_path.h"

namespace tallowbin {
namespace {

using accounts::Right;

constexpr std::string_view kChallenge = "Basic realm=\"tallowbin\", charset=\"UTF-8\"";

// authenticate gives the account r's credentials name when they are its
// password, or nullopt. Blocked addresses are answered here (429), which
// answered reports.
std::optional<std::string> authenticate(httpd::ResponseWriter& w, httpd::Request& r, Access& state,
                                        const std::shared_ptr<const accounts::Accounts>& snapshot,
                                        bool& answered) {
  answered = false;
  if (!state.accounts) return std::nullopt;
  std::optional<accounts::BasicCredentials> creds =
      accounts::ParseBasicCredentials(r.header.Get("Authorization"));
  if (!creds) return std::nullopt;

  const auto now = accounts::LoginThrottle::Clock::now();
  const std::string address = throttleKey(r.remoteAddr);
  const accounts::LoginThrottle::Decision d = state.throttle.Check(address, now);
  if (d.refused) {
    if (d.log)
      base::Log("login: " + std::to_string(accounts::LoginThrottle::kFailures) +
                " failed attempts from " + address + " within a minute; refused for " +
                std::to_string(d.retryAfter.count()) + "s");
    w.Header().Set("Retry-After", std::to_string(d.retryAfter.count()));
    httpd::ReplyError(w, "429 Too Many Requests: too many failed logins from here; try later", 429);
    answered = true;
    return std::nullopt;
  }

  if (state.checks.Passes(r, snapshot, *creds)) return creds->name;
  state.throttle.Failed(address, now);
  return std::nullopt;
}

// rightAt is what the visitor may do at the need's path: the account's right
// there (its subtree limits matched on the text, then on the links resolved)
// or the anonymous right, whichever is more.
Right rightAt(const accounts::Accounts& snapshot, const std::optional<std::string>& account,
              Right anonymous, const NeededRight& need, const RootDir& root) {
  Right own = Right::kNone;
  if (const accounts::Account* a = account ? snapshot.Find(*account) : nullptr) {
    own = a->RightAt(need.path);
    if (own != Right::kNone && !a->limits.empty()) {
      if (!resolvesWithin(root, need.path, a->limits, need.entry)) own = Right::kNone;
      // A limited account may change what is in its subtrees, not remove or
      // replace the subtree itself.
      if (need.entry && std::ranges::find(a->limits, need.path) != a->limits.end())
        own = std::min(own, Right::kUpload);
    }
  }
  return std::max(own, anonymous);
}

// isOwnLimit tells whether need removes or replaces a subtree the account is
// limited to, which it may change the inside of only.
bool isOwnLimit(const accounts::Accounts& snapshot, const std::optional<std::string>& account,
                const NeededRight& need) {
  const accounts::Account* a = account ? snapshot.Find(*account) : nullptr;
  return a != nullptr && need.entry && std::ranges::find(a->limits, need.path) != a->limits.end();
}

// operationName is what the operation log calls r's operation.
std::string operationName(const httpd::Request& r) {
  const std::string_view last = lastElement(r.path);
  if (last == kUploadMarker) return "upload";
  if (last == kDeleteMarker) return "delete";
  return r.method;
}

std::string_view relative(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

void logFailedAccess(const httpd::Request& r, std::string_view why) {
  logFailed(operationName(r), relative(r.path), why, r.remoteAddr, {}, r.account);
}

}  // namespace

std::string throttleKey(std::string_view remoteAddr) {
  std::string host;
  if (remoteAddr.starts_with('[')) {
    const std::size_t end = remoteAddr.find(']');
    host = remoteAddr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else {
    const std::size_t colon = remoteAddr.rfind(':');
    host = remoteAddr.substr(0, colon);
    // An IPv6 address written without brackets has more than one colon.
    if (host.find(':') != std::string::npos) host = remoteAddr;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && !IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
  }
  if (host.starts_with("::ffff:")) host.erase(0, 7);
  return host;
}

httpd::Handler access(AccessChains byRight, std::shared_ptr<Access> state,
                      std::shared_ptr<const RootDir> root) {
  // Without an accounts file every request sees the same empty accounts.
  auto none = std::make_shared<const accounts::Accounts>();
  return [byRight = std::move(byRight), state = std::move(state), root = std::move(root),
          none = std::move(none)](httpd::ResponseWriter& w, httpd::Request& r) {
    r.account.clear();
    const std::shared_ptr<const accounts::Accounts> snapshot =
        state->accounts ? state->accounts->Current() : none;
    bool answered = false;
    const std::optional<std::string> account = authenticate(w, r, *state, snapshot, answered);
    if (answered) return;
    if (account) r.account = *account;

    const std::vector<NeededRight> needs = neededRights(r, *root);
    Right here = Right::kNone;
    for (std::size_t i = 0; i < needs.size(); ++i) {
      const NeededRight& need = needs[i];
      const Right have = rightAt(*snapshot, account, state->anonymous, need, *root);
      if (i == 0) here = have;
      if (have >= need.right) continue;
      std::string missing = "needs the " + std::string(accounts::RightName(need.right)) +
                            " right at " + base::Quote(need.path);
      if (isOwnLimit(*snapshot, account, need))
        missing += "; a limited account may not remove its subtree itself";
      const bool change = need.right > Right::kRead;
      if (!account) {
        if (change) logFailedAccess(r, missing);
        w.Header().Set("WWW-Authenticate", kChallenge);
        httpd::ReplyError(w, "401 Unauthorized: this " + missing + "; sign in", 401);
      } else {
        logFailedAccess(r, missing);
        httpd::ReplyError(
            w, "403 Forbidden: this " + missing + " (account " + base::Quote(*account) + ")", 403);
      }
      return;
    }
    byRight[here == Right::kAll ? 2 : here == Right::kUpload ? 1 : 0](w, r);
  };
}

}  // namespace tallowbin
