#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

 private:
  TestRoot top_;
};

}  // namespace tallowbin::testing
