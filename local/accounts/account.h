#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accounts/right.h"

namespace accounts {

// Account is one line of the accounts file.
struct Account {
  std::string name;  // valid UTF-8 without ':' or control characters
  std::string hash;  // a crypt(3) hash that HashProblem accepts
  Right right = Right::kAll;
  // The subtrees the account is limited to, as clean rooted URL paths
  // ("/photos"); empty: the whole tree.
  std::vector<std::string> limits;

  // RightAt is the account's right at a decoded URL path: its right inside
  // its limits, none outside them. The path is cleaned first, so ".." cannot
  // climb out of a limit, and a limit covers itself and what lies below it,
  // element by element: "/photos" covers "/photos/x", not "/photos2".
  Right RightAt(std::string_view path) const;
};

// WithinLimit tells whether the clean rooted path lies in the subtree limit.
bool WithinLimit(std::string_view path, std::string_view limit);

}  // namespace accounts
