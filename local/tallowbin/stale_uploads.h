#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tallowbin {

// An upload's temporary file that has not been written to for this long is
// taken to be left over from a server that died mid-upload: a live upload
// touches its file with every write.
inline constexpr std::chrono::seconds kStaleUploadAge{3600};

// removeIfStaleUpload removes the entry name of the open directory dirFd when
// it is an upload's temporary file (a regular file, not a link) last modified
// at least kStaleUploadAge ago. Failures are dropped: another server may
// have removed it first.
void removeIfStaleUpload(int dirFd, std::string_view name);

// removeStaleUploads does that for the entries of directory dir, not below it.
void removeStaleUploads(const std::string& dir);

}  // namespace tallowbin
