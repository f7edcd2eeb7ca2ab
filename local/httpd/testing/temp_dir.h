#pragma once

// TempDir is a fresh directory under the system's temporary directory for a
// test, removed with everything in it when the object goes; directories whose
// permissions a test took away are given them back first, or removal fails.
// Paths given to its helpers are relative to it.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace httpd::testutil {

// ReadFile is the whole content of the file at path, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallowbin-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    ::chmod(path_.c_str(), 0755);
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Ok tells whether the directory was made.
  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string Abs(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  bool WriteFile(std::string_view rel, std::string_view content) const {
    std::ofstream out(Abs(rel), std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    return static_cast<bool>(out);
  }
  std::string ReadFile(std::string_view rel) const { return testutil::ReadFile(Abs(rel)); }
  bool MakeDir(std::string_view rel) const { return ::mkdir(Abs(rel).c_str(), 0755) == 0; }
  bool Symlink(std::string_view target, std::string_view rel) const {
    return ::symlink(std::string(target).c_str(), Abs(rel).c_str()) == 0;
  }
  // Has tells whether rel exists, a dangling link included.
  bool Has(std::string_view rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(Abs(rel), ec));
  }

 private:
  std::string path_;
};

}  // namespace httpd::testutil
