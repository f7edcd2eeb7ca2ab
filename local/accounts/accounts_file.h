#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "base/error.h"

namespace accounts {

// The accounts file, UTF-8 text, one account a line:
//
//   # comment; blank lines are ignored too
//   NAME:HASH                      right all, the whole tree
//   NAME:HASH:RIGHT                RIGHT is read, upload or all
//   NAME:HASH:RIGHT@/path,/other   limited to those subtrees
//
// The name runs to the first ':' (so it holds none), the hash to the next
// (crypt(3) hashes hold none either: "$y$j9T$salt$sum"). Blanks at the ends of
// a line and a CR before its LF are dropped, and so is a byte order mark at
// the start of the file. Limits are cleaned as rooted paths, so "/a/../b" is
// "/b" and ".." cannot climb; a limit holds no ','.

// ParseAccountsFile reads the text of the accounts file called fileName into
// out. The first fault ends it with an error "FILE:LINE: why" (the why never
// repeats a hash, which may be a password typed in plain): a line without
// ':', a name that is empty, not UTF-8 or holds control characters, a name
// given twice, a hash HashProblem refuses or whose parameters crypt(3) cannot
// compute with, an unknown right, an empty or relative limit. Checking the
// parameters costs one hash computation per cost class in the file (a few
// tens of milliseconds each).
base::Error ParseAccountsFile(std::string_view fileName, std::string_view text,
                              std::vector<Account>& out);

// ParseAccountsText is ParseAccountsFile without computing any hash: the
// form of the file alone, with the line of each account in lines.
base::Error ParseAccountsText(std::string_view fileName, std::string_view text,
                              std::vector<Account>& out, std::vector<std::size_t>& lines);

// ReadAccountsFile reads and parses the file at path; an error names it.
base::Error ReadAccountsFile(const std::string& path, std::vector<Account>& out);

}  // namespace accounts
