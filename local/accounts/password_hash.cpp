#include "accounts/password_hash.h"

#include <crypt.h>
#include <string.h>

#include <cstddef>
#include <memory>

namespace accounts {
namespace {

constexpr const char* kHowToMake = " (make one with mkpasswd -m yescrypt or htpasswd -nB)";

// crypt's own base-64 alphabet.
bool isHashChar(char c) {
  return (c >= '.' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool allHashChars(std::string_view s) {
  for (char c : s) {
    if (!isHashChar(c)) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Takes the text up to the next '$' (or the end) off s.
std::string_view takeField(std::string_view& s) {
  const std::size_t end = s.find('$');
  const std::string_view field = s.substr(0, end);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  return field;
}

// $y$PARAMS$SALT$CHECKSUM, the checksum 256 bits in 43 characters.
bool yescryptForm(std::string_view rest) {
  const std::string_view params = takeField(rest);
  const std::string_view salt = takeField(rest);
  return !params.empty() && allHashChars(params) && !salt.empty() && allHashChars(salt) &&
         rest.size() == 43 && allHashChars(rest);
}

// $2b$CC$ then 22 characters of salt and 31 of checksum; the cost CC is 04..31.
bool bcryptForm(std::string_view rest) {
  const std::string_view cost = takeField(rest);
  if (cost.size() != 2 || !allDigits(cost)) return false;
  const int c = (cost[0] - '0') * 10 + (cost[1] - '0');
  return c >= 4 && c <= 31 && rest.size() == 53 && allHashChars(rest);
}

// $6$[rounds=N$]SALT$CHECKSUM, the salt at most 16 characters.
bool shaCryptForm(std::string_view rest, std::size_t checksumSize) {
  if (rest.starts_with("rounds=")) {
    rest.remove_prefix(7);
    if (!allDigits(takeField(rest))) return false;
  }
  const std::string_view salt = takeField(rest);
  return !salt.empty() && salt.size() <= 16 && allHashChars(salt) && rest.size() == checksumSize &&
         allHashChars(rest);
}

struct Refused {
  std::string_view prefix;
  const char* what;
};

// Kinds that crypt(3) knows but that are too weak or ambiguous to accept.
constexpr Refused kRefused[] = {
    {"$1$", "an MD5 hash, which is too weak"},
    {"$3$", "an NT hash, which is too weak"},
    // "$2a$" meant different things in different bcrypt implementations (the
    // 8-bit character bug of crypt_blowfish, the length wrap of OpenBSD's),
    // so such a hash may not accept the password it was made from, or may
    // accept others; $2b$ and $2y$ are unambiguous.
    {"$2a$", "an old bcrypt hash ($2a$, which implementations read differently)"},
    {"$2x$", "a bcrypt hash of the buggy $2x$ kind"},
    {"$md5", "a SunMD5 hash, which is too weak"},
    {"$sha1$", "a SHA-1 crypt hash, which is too weak"},
    {"_", "a BSDi DES hash, which is too weak"},
};

}  // namespace

std::string HashProblem(std::string_view hash) {
  if (hash.empty()) return std::string("no password hash") + kHowToMake;
  if (hash.starts_with("$y$"))
    return yescryptForm(hash.substr(3)) ? "" : "a malformed yescrypt hash";
  if (hash.starts_with("$2b$") || hash.starts_with("$2y$")) {
    return bcryptForm(hash.substr(4)) ? "" : "a malformed bcrypt hash";
  }
  if (hash.starts_with("$6$"))
    return shaCryptForm(hash.substr(3), 86) ? "" : "a malformed SHA-512 crypt hash";
  if (hash.starts_with("$5$"))
    return shaCryptForm(hash.substr(3), 43) ? "" : "a malformed SHA-256 crypt hash";
  for (const Refused& r : kRefused) {
    if (hash.starts_with(r.prefix)) return std::string(r.what) + kHowToMake;
  }
  if (hash.starts_with("$"))
    return std::string("a hash of a kind this server does not accept") + kHowToMake;
  if (hash.size() == 13 && allHashChars(hash)) {
    return std::string("a DES hash, which is too weak, or a plain-text password") + kHowToMake;
  }
  return std::string("a plain-text password, not a hash") + kHowToMake;
}

std::string_view CostClass(std::string_view hash) {
  // Everything up to the '$' before the salt: the third '$' of "$y$j9T$...",
  // "$2b$12$...", "$6$rounds=N$..."; the second of "$6$SALT$...".
  std::size_t dollars = 3;
  if ((hash.starts_with("$6$") || hash.starts_with("$5$")) && hash.substr(3).find("rounds=") != 0)
    dollars = 2;
  std::size_t end = 0;
  for (std::size_t seen = 0; seen < dollars; ++seen) {
    end = hash.find('$', end);
    if (end == std::string_view::npos) return hash;
    ++end;
  }
  return hash.substr(0, end);
}

namespace {

// cryptTo computes password's hash with setting into data; nullptr when crypt
// refuses the setting. struct crypt_data is 32 KiB: too big for every stack.
const char* cryptTo(crypt_data& data, const std::string& password, const std::string& setting) {
  const char* out = crypt_rn(password.c_str(), setting.c_str(), &data, sizeof data);
  // crypt writes a failure token starting with '*' on some errors.
  if (out == nullptr || out[0] == '*') return nullptr;
  return out;
}

struct CryptData {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  // The work area holds the password and what was derived from it.
  ~CryptData() { explicit_bzero(data.get(), sizeof *data); }
};

}  // namespace

bool MatchesHash(std::string_view password, const std::string& hash) {
  if (password.find('\0') != std::string_view::npos) return false;
  CryptData work;
  std::string phrase(password);
  const char* out = cryptTo(*work.data, phrase, hash);
  explicit_bzero(phrase.data(), phrase.size());
  if (out == nullptr) return false;
  // The length of a hash of a given kind is no secret; its bytes are.
  const std::size_t n = strlen(out);
  if (n != hash.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
  return diff == 0;
}

bool HashComputes(const std::string& hash) {
  CryptData work;
  const char* out = cryptTo(*work.data, "", hash);
  return out != nullptr && strlen(out) == hash.size() &&
         std::string_view(out).starts_with(CostClass(hash));
}

}  // namespace accounts
