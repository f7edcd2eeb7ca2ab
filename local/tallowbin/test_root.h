#pragma once

// Test support: a temporary root directory installed as setting d of a fresh,
// resolved fs, and small helpers to fill it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "args/command_line.h"
#include "tallowbin/settings.h"

namespace tallowbin::testing {

class TestRoot {
 public:
  TestRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallowbin-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    // Resolve from the defaults alone, whatever the test process was started with.
    ::unsetenv("P");
    ::unsetenv("D");
    args::SetCommandLine({"tallowbin_test"});
    set_ = std::make_unique<args::ArgSet>(args::NewArgSet());
    appendSettings(*set_);
    parsed_ = !set_->Parse();
    if (parsed_) setRoot(path_);
    fs = set_.get();
  }
  ~TestRoot() {
    fs = nullptr;
    std::error_code ec;
    if (!path_.empty()) {
      // Give back search permission that a test took away, or removal fails.
      for (auto it = std::filesystem::recursive_directory_iterator(
               path_, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
      }
      ::chmod(path_.c_str(), 0755);
      std::filesystem::remove_all(path_, ec);
    }
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& Path() const { return path_; }
  bool Ok() const { return !path_.empty() && parsed_; }

  // setRoot changes setting d, for tests of other roots than the directory.
  void setRoot(const std::string& d) { set_->Get("d")->Set(d); }

  std::string Abs(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  bool WriteFile(std::string_view rel, std::string_view content) const {
    std::FILE* f = std::fopen(Abs(rel).c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
  }
  bool MakeDir(std::string_view rel) const { return ::mkdir(Abs(rel).c_str(), 0755) == 0; }
  bool Symlink(std::string_view target, std::string_view rel) const {
    return ::symlink(std::string(target).c_str(), Abs(rel).c_str()) == 0;
  }

 private:
  std::string path_;
  std::unique_ptr<args::ArgSet> set_;
  bool parsed_ = false;
};

}  // namespace tallowbin::testing
