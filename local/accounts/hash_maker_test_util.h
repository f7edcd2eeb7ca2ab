#pragma once

#include <crypt.h>

#include <memory>
#include <string>

namespace accounts::testing {

// MakeHash hashes password with a fresh salt of the kind that prefix names
// ("$y$", "$2b$", ...), at the lowest cost crypt_gensalt takes (count 0 picks
// each kind's default, which is slow on purpose) so that tests stay fast.
// Empty when crypt refuses the kind.
inline std::string MakeHash(const char* prefix, const std::string& password) {
  unsigned long count = 0;
  const std::string p = prefix;
  if (p == "$y$") count = 1;
  if (p.starts_with("$2")) count = 4;
  if (p == "$6$" || p == "$5$") count = 1000;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  return out == nullptr || out[0] == '*' ? "" : out;
}

}  // namespace accounts::testing
