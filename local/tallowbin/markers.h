#pragma once

#include <string_view>

namespace tallowbin {

// A URL path whose last element is one of these runs an operation on the
// directory or entry before it: the upload form posts to DIR/__upload__, a
// delete button links to ENTRY/__delete__. Compared byte for byte.
inline constexpr std::string_view kUploadMarker = "__upload__";
inline constexpr std::string_view kDeleteMarker = "__delete__";

// isMarkerName tells whether an entry called name would be taken for an
// operation by every link to it, so that no upload may store one.
inline bool isMarkerName(std::string_view name) {
  return name == kUploadMarker || name == kDeleteMarker;
}

}  // namespace tallowbin
