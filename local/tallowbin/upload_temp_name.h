#pragma once

#include <string_view>

namespace tallowbin {

// An upload is written under a hidden name in its target's directory, this
// prefix followed by random letters and digits, until it is complete and
// linked under its own name. Where the file system offers unnamed files no
// such name appears; where it does not (FUSE, NFS) a server killed mid-upload
// leaves one behind, which listings hide and stale-upload removal clears.
inline constexpr std::string_view kUploadTempPrefix = ".tallowbin-upload-";

inline bool isUploadTempName(std::string_view name) { return name.starts_with(kUploadTempPrefix); }

}  // namespace tallowbin
