#pragma once

// ListTree lists a directory tree for tests that compare a tree before and
// after, or look for what a request left behind.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "httpd/testing/temp_dir.h"

namespace httpd::testutil {

enum class TreeDetail {
  kNames,     // "a/", "a/b.txt": directories end in "/"
  kContents,  // "a/ dir", "a/b.txt BYTES", "l -> TARGET": what each entry holds
};

// ListTree is every entry under dir, hidden ones too, by its path relative to
// dir, sorted. Links are not followed. With kContents a file shows its bytes,
// or its size and a hash when longer than 64 bytes so that a failure prints
// little. Entries that cannot be read are left out.
inline std::vector<std::string> ListTree(const std::string& dir,
                                         TreeDetail detail = TreeDetail::kNames) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const bool link = it->is_symlink(ec);
    const bool isDir = !link && it->is_directory(ec);
    std::string line = fs::relative(it->path(), dir, ec).string();
    if (isDir) line += '/';
    if (detail == TreeDetail::kContents) {
      if (link) {
        line += " -> " + fs::read_symlink(it->path(), ec).string();
      } else if (isDir) {
        line += " dir";
      } else {
        const std::string bytes = ReadFile(it->path());
        line += ' ';
        line += bytes.size() <= 64 ? bytes
                                   : std::to_string(bytes.size()) + " bytes, hash " +
                                         std::to_string(std::hash<std::string>{}(bytes));
      }
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace httpd::testutil
