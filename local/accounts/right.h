#pragma once

#include <optional>
#include <string_view>

namespace accounts {

// Right is what a visitor may do; each includes the ones before it.
enum class Right {
  kNone,    // nothing: every request is refused
  kRead,    // files, index pages and directory pages
  kUpload,  // read, and store new files
  kAll,     // upload, and delete
};

// ParseRight reads "none", "read", "upload" or "all" (exactly, in lower case).
std::optional<Right> ParseRight(std::string_view text);

// RightName is the text that ParseRight reads back.
std::string_view RightName(Right right);

// DefaultAnonymousRight is what a visitor without valid credentials may do
// when the anonymous setting is left empty: everything without accounts, so
// that a server without an accounts file behaves as it always has, and
// nothing with them.
constexpr Right DefaultAnonymousRight(bool accountsConfigured) {
  return accountsConfigured ? Right::kNone : Right::kAll;
}

}  // namespace accounts
