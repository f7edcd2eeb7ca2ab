#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace accounts {

struct BasicCredentials {
  std::string name;
  std::string password;  // never logged, never kept past the request
};

// ParseBasicCredentials reads the value of an Authorization field of the
// Basic scheme (RFC 7617): "Basic " and the base64 of "NAME:PASSWORD" in
// UTF-8. The name runs to the first ':', so the password may hold ':'. The
// scheme's name is matched in any case. Anything else (another scheme, bad
// base64, no ':', an empty name, text that is not UTF-8 or holds control
// characters) gives no credentials.
std::optional<BasicCredentials> ParseBasicCredentials(std::string_view authorization);

}  // namespace accounts
