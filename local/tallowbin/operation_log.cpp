/*
 * Each function here builds its whole line as one string and hands it to base::Log in a single
 * call. The part that names the client and account comes from one helper, so it reads alike on
 * every line. Paths, accounts and error texts pass through base::Quote, while the client and the
 * operation's name are written as they are and must hold no line feed.
 */
#include "tallowbin/operation_log.h"

#include <string>

#include "base/log.h"
#include "base/quote.h"

namespace tallowbin {
namespace {

// Exactly 1 takes the singular, so an empty upload reads "0 bytes".
std::string count(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// who is the client and, when the credentials named one, the account.
std::string who(std::string_view client, std::string_view account) {
  std::string out(client);
  if (!account.empty()) out += " by " + base::Quote(account);
  return out;
}

}  // namespace

void logUpload(std::string_view storedPath, std::uint64_t bytes, std::string_view client,
               std::string_view account) {
  base::Log("upload " + base::Quote(storedPath) + ": " + count(bytes, "byte", "bytes") + " from " +
            who(client, account));
}

void logDelete(std::string_view removedPath, std::uint64_t entries, std::string_view client,
               std::string_view account) {
  base::Log("delete " + base::Quote(removedPath) + ": " + count(entries, "entry", "entries") +
            " from " + who(client, account));
}

void logMkdir(std::string_view madePath, std::string_view client, std::string_view account) {
  base::Log("mkdir " + base::Quote(madePath) + " from " + who(client, account));
}

void logChange(std::string_view operation, std::string_view path, std::string_view to,
               std::string_view client, std::string_view account) {
  std::string line = std::string(operation) + " " + base::Quote(path);
  // An empty second path leaves its part out: a move reads move "a" to "b" from ..., a change of
  // one path only move's first half.
  if (!to.empty()) line += " to " + base::Quote(to);
  base::Log(line + " from " + who(client, account));
}

void logFailed(std::string_view operation, std::string_view path, std::string_view errorText,
               std::string_view client, std::string_view fsPath, std::string_view account) {
  std::string line = std::string(operation) + " " + base::Quote(path) + " failed from " +
                     who(client, account) + ": " + base::Quote(errorText);
  // The disk path comes last, after the quoted error, and is left out when the caller has none.
  if (!fsPath.empty()) line += " in " + base::Quote(fsPath);
  base::Log(line);
}

}  // namespace tallowbin
