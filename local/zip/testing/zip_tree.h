#pragma once

#include <string>

#include "base/error.h"
#include "zip/writer.h"

namespace zip {

// ZipTree adds every directory and regular file under dir to w, in name
// order, without following symbolic links (they and special files are left
// out), and finishes the archive.
base::Error ZipTree(const std::string& dir, Writer& w);

}  // namespace zip
