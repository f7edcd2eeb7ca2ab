/*
 * Turns rights into their words and back through two separate lists, so a new right needs an entry
 * in both.
 */
#include "accounts/right.h"

namespace accounts {

std::optional<Right> ParseRight(std::string_view text) {
  if (text == "none") return Right::kNone;
  if (text == "read") return Right::kRead;
  if (text == "upload") return Right::kUpload;
  if (text == "all") return Right::kAll;
  return std::nullopt;
}

std::string_view RightName(Right right) {
  switch (right) {
    case Right::kNone:
      return "none";
    case Right::kRead:
      return "read";
    case Right::kUpload:
      return "upload";
    case Right::kAll:
      return "all";
  }
  // Reached by a value outside the enumerators, which gets the least right's name.
  return "none";
}

}  // namespace accounts
