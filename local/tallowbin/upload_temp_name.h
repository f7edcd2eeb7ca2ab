#pragma once

#include <cstddef>
#include <string_view>

namespace tallowbin {

// An upload is written under a hidden name in its target's directory, this
// prefix followed by random letters and digits, until it is complete and
// linked under its own name. Where the file system offers unnamed files no
// such name appears; where it does not (FUSE, NFS) a server killed mid-upload
// leaves one behind, which listings hide and stale-upload removal clears.
inline constexpr std::string_view kUploadTempPrefix = ".tallowbin-upload-";

// The random part's length and alphabet; together with the prefix they make the
// names the server may hide and remove, and no others: a user's own file that
// merely starts like one is left alone.
inline constexpr std::size_t kUploadTempRandomLength = 12;

inline bool isUploadTempName(std::string_view name) {
  if (!name.starts_with(kUploadTempPrefix)) return false;
  name.remove_prefix(kUploadTempPrefix.size());
  if (name.size() != kUploadTempRandomLength) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace tallowbin
