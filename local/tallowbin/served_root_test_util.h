#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "httpd/testing/temp_dir.h"
#include "httpd/testing/tree_listing.h"
#include "tallowbin/root_dir.h"

namespace tallowbin::testing {

// ServedRoot serves the directory "root" inside a temporary directory, so that
// a test can see whether anything reached beside the root. Paths are relative
// to the outer directory.
class ServedRoot {
 public:
  ServedRoot() { top_.MakeDir("root"); }

  std::string Root() const { return top_.Abs("root"); }
  const RootDir& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return top_.Abs(rel); }

  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Write(const std::string& rel, const std::string& content) const {
    top_.WriteFile(rel, content);
  }
  std::string Read(const std::string& rel) const { return top_.ReadFile(rel); }
  bool Has(const std::string& rel) const { return top_.Has(rel); }
  // Entries lists every entry, hidden ones too, as sorted relative paths;
  // directories end in "/".
  std::vector<std::string> Entries() const { return httpd::testutil::ListTree(top_.Path()); }
  // Snapshot is every entry under rel with what it holds, for comparing a
  // tree before and after.
  std::vector<std::string> Snapshot(const std::string& rel) const {
    return httpd::testutil::ListTree(Path(rel), httpd::testutil::TreeDetail::kContents);
  }

 private:
  httpd::testutil::TempDir top_;
  RootDir dir_{top_.Abs("root")};
};

}  // namespace tallowbin::testing
