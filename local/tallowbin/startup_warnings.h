#pragma once

#include <string>
#include <vector>

namespace tallowbin {

// startupWarnings gives the lines that main logs after its start-up line, each
// a mistake that would otherwise only show as 404s: the root d does not
// exist, is not a directory or cannot be read, or the command line holds words
// that the flag parser ignored (such as `tallowbin ~/Music`). words is the
// whole command line, the program's name first, after it parsed without error.
// None of them stops the server: the root may appear or become readable later.
std::vector<std::string> startupWarnings(const std::string& d,
                                         const std::vector<std::string>& words);

// ignoredWords gives the words after the program's name that the flag parser
// left alone: everything from the first word that is not a flag ("-" alone
// included), or everything after "--". Every flag of the server takes a value,
// so a flag without "=" uses up the word after it.
std::vector<std::string> ignoredWords(const std::vector<std::string>& words);

// plainHttpWarning is the line that says passwords cross the network
// readable, when accounts are configured and the server does not speak
// HTTPS; "" otherwise.
std::string plainHttpWarning(bool accounts, bool https);

}  // namespace tallowbin
