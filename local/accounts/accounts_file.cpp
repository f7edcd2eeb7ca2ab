/*
 * Turns the text of an accounts file into a list of accounts in three layers. ReadAccountsFile
 * loads the bytes, ParseAccountsFile tries out the hash parameters, and ParseAccountsText splits
 * and checks each line. Every layer stops at the first fault, and the parsers fill the caller's
 * vectors only on success, so an error leaves the previous contents in place.
 */
#include "accounts/accounts_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "accounts/password_hash.h"
#include "base/ascii.h"
#include "base/clean_path.h"
#include "base/errno_text.h"
#include "base/quote.h"
#include "base/read_range.h"
#include "base/utf8.h"

namespace accounts {
namespace {

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    // Size 0 marks a malformed sequence; going on would also leave i where it is and never end the
    // loop.
    if (r.size == 0) return false;
    i += r.size;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Takes the text up to the next sep (or the end) off s.
std::string_view take(std::string_view& s, char sep) {
  const std::size_t end = s.find(sep);
  const std::string_view field = s.substr(0, end);
  // A separator at the very end leaves s empty, just as having no separator does; callers that
  // care must tell the two apart themselves.
  s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  return field;
}

// parseRightAndLimits reads "RIGHT" or "RIGHT@/path,/other" into account;
// the text says what is wrong, empty when nothing is.
std::string parseRightAndLimits(std::string_view spec, Account& account) {
  const std::size_t at = spec.find('@');
  const std::string_view rightText = spec.substr(0, at);
  const std::optional<Right> right = ParseRight(rightText);
  // The right "none" is refused like an unknown word, so an account in the file has at least some
  // right.
  if (!right || *right == Right::kNone) {
    return "unknown right " + base::Quote(rightText) + " (read, upload or all)";
  }
  account.right = *right;
  if (at == std::string_view::npos) return "";
  std::string_view list = spec.substr(at + 1);
  // The body runs at least once, so "read@" with nothing after it meets the empty-path error
  // instead of passing as an account without limits.
  do {
    const std::string_view limit = take(list, ',');
    if (limit.empty()) return "an empty path after '@' or ','";
    if (limit.front() != '/') return "the limit " + base::Quote(limit) + " does not start with '/'";
    if (hasControl(limit)) return "the limit " + base::Quote(limit) + " holds a control character";
    account.limits.push_back(base::CleanPath(limit));
  } while (!list.empty());
  // For "/a," the loop takes "/a", finds the list empty and stops, so the missing last path shows
  // only here.
  if (spec.back() == ',') return "an empty path after '@' or ','";
  return "";
}

std::string lineError(std::string_view fileName, std::size_t line, std::string_view why) {
  return std::string(fileName) + ":" + std::to_string(line) + ": " + std::string(why);
}

}  // namespace

base::Error ParseAccountsText(std::string_view fileName, std::string_view text,
                              std::vector<Account>& out, std::vector<std::size_t>& lines) {
  std::vector<Account> parsed;
  std::vector<std::size_t> lineNumbers;
  std::map<std::string, std::size_t, std::less<>> lineOf;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::size_t n = 1; !text.empty(); ++n) {
    std::string_view line = take(text, '\n');
    // The CR goes first, since blanks in front of it are at the end of the line only once it is
    // gone.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimBlanks(line);
    // Skipped lines still advance n, so errors give the line number an editor shows. Comments are
    // skipped before the UTF-8 check and may hold any bytes.
    if (line.empty() || line.front() == '#') continue;
    const auto fail = [&](std::string_view why) {
      return base::Error(lineError(fileName, n, why));
    };
    if (!validUTF8(line)) return fail("not UTF-8 text");

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("no ':' after the account name");
    Account account;
    account.name = line.substr(0, colon);
    if (account.name.empty()) return fail("no account name before the ':'");
    if (hasControl(account.name)) return fail("the account name holds a control character");
    if (const auto it = lineOf.find(account.name); it != lineOf.end()) {
      return fail("the account " + base::Quote(account.name) + " is on line " +
                  std::to_string(it->second) + " already");
    }

    std::string_view rest = line.substr(colon + 1);
    // Without a second ':' hashEnd is npos, the hash is the rest of the line, and the account
    // keeps its defaults: all rights and no limits.
    const std::size_t hashEnd = rest.find(':');
    account.hash = rest.substr(0, hashEnd);
    if (std::string why = HashProblem(account.hash); !why.empty())
      return fail(base::Quote(account.name) + ": " + why);
    if (hashEnd != std::string_view::npos) {
      if (std::string why = parseRightAndLimits(rest.substr(hashEnd + 1), account); !why.empty()) {
        return fail(base::Quote(account.name) + ": " + why);
      }
    }
    // The name is copied into the map before the move below takes it out of account.
    lineOf.emplace(account.name, n);
    lineNumbers.push_back(n);
    parsed.push_back(std::move(account));
  }
  out = std::move(parsed);
  lines = std::move(lineNumbers);
  return {};
}

base::Error ParseAccountsFile(std::string_view fileName, std::string_view text,
                              std::vector<Account>& out) {
  std::vector<Account> parsed;
  std::vector<std::size_t> lines;
  if (base::Error err = ParseAccountsText(fileName, text, parsed, lines)) return err;
  // Whether crypt(3) takes a hash's parameters shows only by computing; one
  // hash of each cost class answers for all hashes of that class.
  std::set<std::string_view> computes;
  // parsed and lines run in parallel, so index i gives the line to blame for a hash that fails.
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const std::string_view cost = CostClass(parsed[i].hash);
    if (computes.contains(cost)) continue;
    if (!HashComputes(parsed[i].hash)) {
      return base::Error(lineError(
          fileName, lines[i],
          base::Quote(parsed[i].name) + ": a hash whose parameters crypt(3) does not take"));
    }
    computes.insert(cost);
  }
  out = std::move(parsed);
  return {};
}

base::Error ReadAccountsFile(const std::string& path, std::vector<Account>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(path + ": " + base::ErrnoText(errno));
  std::string text;
  // Opening a directory for reading succeeds, so that mistake is reported from here. The result is
  // kept so that the descriptor is closed on success and failure alike.
  const int err = base::ReadAll(fd, text);
  ::close(fd);
  if (err != 0) return base::Error(path + ": " + base::ErrnoText(err));
  return ParseAccountsFile(path, text, out);
}

}  // namespace accounts
