#include "zip/writer.h"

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
#include <vector>

#include "zip/testing/zip_tree.h"

namespace zip {
namespace {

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

Command run(const std::string& cmd) {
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

std::string q(const std::string& s) { return "'" + s + "'"; }

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
  s.resize(n);
  return s;
}

// A sink that writes the archive to a file.
struct FileSink {
  explicit FileSink(const std::string& path) : fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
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
const char* kPythonList = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    print("testzip", bad)
    for i in z.infolist():
        print("entry\t%s\t%d %d %s" % (i.filename, i.compress_type, i.flag_bits, oct(i.external_attr >> 16)))
)";

std::map<std::string, std::string> pythonEntries(const std::string& zipPath, std::string& out) {
  TempDir t;
  writeFile(t.Path() + "/list.py", kPythonList);
  Command r = run("python3 " + q(t.Path() + "/list.py") + " " + q(zipPath));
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

TEST(ZipWriter, SmallTreeReadsBackWithEveryNameMethodModeAndTime) {
  TempDir t;
  std::string src = t.Path() + "/src";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/empty dir").c_str(), 0700);
  mkdir((src + "/Grüße 日本").c_str(), 0755);
  writeFile(src + "/empty", "");
  writeFile(src + "/Grüße 日本/naïve café.txt", text(5000));
  writeFile(src + "/a: b %41 \"q\" it's.txt", "special\n");
  writeFile(src + "/script.sh", "#!/bin/sh\necho hi\n", 0750);
  writeFile(src + "/small-text", text(1000));
  writeFile(src + "/small-random", randomBytes(1000, 1));
  writeFile(src + "/block-text", text(Writer::kBlock));  // exactly the held block
  writeFile(src + "/large-text", text(3 * Writer::kBlock + 17));
  writeFile(src + "/large-random", randomBytes(3 * Writer::kBlock + 17, 2));
  // 2021-03-04 05:06:07 UTC: an odd second, which DOS time cannot hold.
  struct timespec times[2] = {{1614834367, 0}, {1614834367, 0}};
  utimensat(AT_FDCWD, (src + "/small-text").c_str(), times, 0);

  std::string zipPath = t.Path() + "/a.zip";
  {
    FileSink f(zipPath);
    Writer w(f.sink());
    ASSERT_FALSE(ZipTree(src, w));
  }
  Command test = run("unzip -t " + q(zipPath));
  EXPECT_EQ(test.status, 0) << test.output;
  std::string out = t.Path() + "/out";
  Command x = run("unzip -q " + q(zipPath) + " -d " + q(out));
  ASSERT_EQ(x.status, 0) << x.output;
  Command diff = run("diff -r " + q(src) + " " + q(out));
  EXPECT_EQ(diff.status, 0) << diff.output;
  struct stat st;
  ASSERT_EQ(stat((out + "/empty dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat((out + "/small-text").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367) << "unzip takes the UTC time from the 0x5455 extra";
  ASSERT_EQ(stat((out + "/script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  std::string pyOut;
  auto entries = pythonEntries(zipPath, pyOut);
  EXPECT_NE(pyOut.find("testzip None"), std::string::npos) << pyOut;
  // method, flag bits (8: data descriptor, 2048: UTF-8), mode
  std::map<std::string, std::string> want = {
      {"empty", "0 2048 0o100644"},
      {"empty dir/", "0 2048 0o40700"},
      {"Grüße 日本/", "0 2048 0o40755"},
      {"Grüße 日本/naïve café.txt", "8 2048 0o100644"},
      {"a: b %41 \"q\" it's.txt", "0 2048 0o100644"},  // too short to shrink
      {"script.sh", "0 2048 0o100750"},
      {"small-text", "8 2048 0o100644"},
      {"small-random", "0 2048 0o100644"},
      {"block-text", "8 2048 0o100644"},
      {"large-text", "8 2056 0o100644"},
      {"large-random", "0 2056 0o100644"},
  };
  EXPECT_EQ(entries, want) << pyOut;
}

// A 4 GiB sparse file with a tail of data deflates to a few MiB: the entry
// needs Zip64 sizes (its size is stated, near 4 GiB, so its local header says
// so at once), the archive does not.
TEST(ZipWriter, SparseFileOver4GiBIsAZip64Entry) {
  TempDir t;
  std::string src = t.Path() + "/src";
  mkdir(src.c_str(), 0755);
  std::string big = src + "/sparse";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const off_t size = (4ll << 30) + 12345;
  ASSERT_EQ(ftruncate(fd, size - 4), 0);
  ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
  close(fd);
  writeFile(src + "/z-after", "after the big one\n");

  std::string zipPath = t.Path() + "/a.zip";
  {
    FileSink f(zipPath);
    Writer w(f.sink());
    ASSERT_FALSE(ZipTree(src, w));
    EXPECT_LT(w.BytesWritten(), 64u << 20);
  }
  Command test = run("unzip -t " + q(zipPath));
  EXPECT_EQ(test.status, 0) << test.output;
  Command len = run("unzip -Z -l " + q(zipPath) + " sparse");
  EXPECT_NE(len.output.find(std::to_string(size)), std::string::npos) << len.output;
  std::string pyOut;
  auto entries = pythonEntries(zipPath, pyOut);
  EXPECT_NE(pyOut.find("testzip None"), std::string::npos) << pyOut;
  EXPECT_EQ(entries["sparse"], "8 2056 0o100644") << pyOut;
  Command tail = run("unzip -p " + q(zipPath) + " sparse | tail -c 4");
  EXPECT_EQ(tail.output, "tail");
}

}  // namespace
}  // namespace zip
