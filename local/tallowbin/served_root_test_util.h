#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tallowbin/root_dir.h"
#include "tallowbin/test_root.h"

namespace tallowbin::testing {

// ServedRoot serves the directory "root" inside a TestRoot, so that a test can
// see whether anything reached beside the root. Paths are relative to the
// outer directory.
class ServedRoot {
 public:
  ServedRoot() {
    top_.MakeDir("root");
    top_.setRoot(top_.Abs("root"));
  }

  std::string Root() const { return top_.Abs("root"); }
  const RootDir& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return top_.Abs(rel); }

  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Write(const std::string& rel, const std::string& content) const {
    top_.WriteFile(rel, content);
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Has(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Path(rel)));
  }
  // Entries lists every entry, hidden ones too, as sorted relative paths;
  // directories end in "/".
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top_.Path())) {
      std::string rel = std::filesystem::relative(e.path(), top_.Path()).string();
      if (e.is_directory() && !e.is_symlink()) rel += "/";
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Snapshot is every entry under rel with what it holds: a file's bytes, a
  // link's target, "dir" for a directory; for comparing a tree before and after.
  std::vector<std::string> Snapshot(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Path(rel))) {
      std::string line = std::filesystem::relative(e.path(), Path(rel)).string() + " ";
      if (e.is_symlink()) {
        line += "-> " + std::filesystem::read_symlink(e.path()).string();
      } else if (e.is_directory()) {
        line += "dir";
      } else {
        // A large file by its size and hash, so that a failure prints little.
        std::string bytes = Read(std::filesystem::relative(e.path(), top_.Path()).string());
        line += bytes.size() <= 64 ? bytes
                                   : std::to_string(bytes.size()) + " bytes, hash " +
                                         std::to_string(std::hash<std::string>{}(bytes));
      }
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TestRoot top_;
  RootDir dir_{top_.Abs("root")};
};

}  // namespace tallowbin::testing
