#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "zip/writer.h"

namespace zip::testing {

// The archives are checked by the readers people use, not by a parser of our
// own: Info-ZIP's unzip (-t, and extraction compared byte for byte) and
// Python's zipfile, which also shows each entry's method, flags and mode.

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zip_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct Command {
  int status = -1;
  std::string output;
};

inline Command run(const std::string& cmd) {
  Command r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string q(const std::string& s) { return "'" + s + "'"; }

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string text(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
  s.resize(n);
  return s;
}

// A sink that writes the archive to a file.
struct FileSink {
  explicit FileSink(const std::string& path)
      : fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~FileSink() { close(fd); }
  Sink sink() {
    return [this](std::string_view b) -> base::Error {
      EXPECT_LE(b.size(), Writer::kBlock);
      while (!b.empty()) {
        ssize_t n = write(fd, b.data(), b.size());
        if (n <= 0) return base::Error("write failed");
        b.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    };
  }
  int fd;
};

// zipfile lists each entry as: name, method, flag bits, mode (octal), the
// UTC mtime the extended timestamp gave unzip is checked apart; and runs
// testzip, which reads every entry and checks its CRC.
inline const char* kPythonList = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    if sys.argv[2] == "test":
        print("testzip", z.testzip())
    for i in z.infolist():
        print("entry\t%s\t%d %d %s" % (i.filename, i.compress_type, i.flag_bits, oct(i.external_attr >> 16)))
)";

inline std::map<std::string, std::string> pythonEntries(const std::string& zipPath,
                                                        std::string& out, bool testzip = true) {
  TempDir t;
  writeFile(t.Path() + "/list.py", kPythonList);
  Command r =
      run("python3 " + q(t.Path() + "/list.py") + " " + q(zipPath) + (testzip ? " test" : " list"));
  out = r.output;
  std::map<std::string, std::string> entries;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("entry\t", 0) != 0) continue;
    std::size_t end = line.find('\t', 6);
    entries[line.substr(6, end - 6)] = line.substr(end + 1);
  }
  return entries;
}

}  // namespace zip::testing
