#pragma once

#include <string>
#include <string_view>

namespace accounts {

// HashProblem says why hash is not one this server accepts, or gives the
// empty text when it is: a well-formed yescrypt ($y$), bcrypt ($2b$, $2y$),
// SHA-512 crypt ($6$) or SHA-256 crypt ($5$) hash. The text never repeats the
// hash, which may be a plain-text password typed in by mistake. Only the form
// is checked here; MatchesHash tells whether the parameters work.
std::string HashProblem(std::string_view hash);

// CostClass is the part of an accepted hash that sets its cost (the method and
// its parameters, without the salt and checksum): "$y$j9T$", "$2b$12$",
// "$6$rounds=5000$", "$6$". Hashes of one class take the same time to check.
std::string_view CostClass(std::string_view hash);

// MatchesHash computes the crypt(3) hash of password with hash's setting and
// compares it with hash in constant time. It costs what the hash's parameters
// ask, tens of milliseconds by design, and is safe to call from several
// threads at once. A password with a NUL byte never matches: crypt would see
// only the part before it.
bool MatchesHash(std::string_view password, const std::string& hash);

// HashComputes tells whether crypt(3) can compute with hash's setting at all
// (it refuses parameters it does not support); it costs one hash.
bool HashComputes(const std::string& hash);

}  // namespace accounts
