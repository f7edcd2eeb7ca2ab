#include <gtest/gtest.h>

#include "zip/testing/archive_readers.h"
#include "zip/testing/zip_tree.h"

namespace zip {
namespace {

using namespace zip::testing;

// Zip64: each test writes or reads more than 4 GiB, which takes tens of
// seconds; they run apart from the quick tests of the writer.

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
  auto entries = pythonEntries(zipPath, pyOut, false);
  EXPECT_EQ(entries["sparse"], "8 2056 0o100644") << pyOut;
  Command tail = run("unzip -p " + q(zipPath) + " sparse | tail -c 4");
  EXPECT_EQ(tail.output, "tail");
}

// A file of unknown size over 4 GiB that deflate cannot shrink (a 64 KiB
// random pattern repeats beyond deflate's 32 KiB window), so it is stored and
// written fast: the archive passes 4 GiB, the entry after it lies beyond
// 4 GiB and the central directory too, which takes every Zip64 field there is.
TEST(ZipWriter, StoredFileOver4GiBMakesAZip64Archive) {
  TempDir t;
  std::string zipPath = t.Path() + "/a.zip";
  std::string pattern = randomBytes(64 * 1024, 5);
  const std::uint64_t size = (4ull << 30) + pattern.size();
  {
    FileSink f(zipPath);
    Writer w(f.sink());
    ASSERT_FALSE(w.BeginFile({"big", 0644, 0, std::nullopt}));
    std::string piece;
    for (int i = 0; i < 4; ++i) piece += pattern;
    for (std::uint64_t done = 0; done < size; done += pattern.size()) {
      std::string_view p = done + piece.size() <= size ? std::string_view(piece) : pattern;
      ASSERT_FALSE(w.Write(p));
      done += p.size() - pattern.size();
    }
    ASSERT_FALSE(w.EndFile());
    ASSERT_FALSE(w.BeginFile({"after", 0644, 0, 5}));
    ASSERT_FALSE(w.Write("after"));
    ASSERT_FALSE(w.EndFile());
    ASSERT_FALSE(w.Finish());
    EXPECT_GT(w.BytesWritten(), size);
  }
  Command test = run("unzip -tq " + q(zipPath));
  EXPECT_EQ(test.status, 0) << test.output;
  Command after = run("unzip -p " + q(zipPath) + " after");
  EXPECT_EQ(after.output, "after");
  TempDir py;
  writeFile(py.Path() + "/check.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    big, after = z.infolist()
    print(z.testzip(), big.file_size, big.compress_size, big.compress_type, big.flag_bits,
          after.header_offset > 2**32, z.read("after"))
)");
  Command check = run("python3 " + q(py.Path() + "/check.py") + " " + q(zipPath));
  EXPECT_EQ(check.output, "None " + std::to_string(size) + " " + std::to_string(size) +
                              " 0 2056 True b'after'\n");
}

// A file stated small has no Zip64 fields: when it grows past 4 GiB while
// being read, its sizes cannot be written, and the writer fails rather than
// write a wrong archive.
TEST(ZipWriter, AFileStatedSmallThatGrowsPast4GiBIsAnError) {
  Writer w([](std::string_view) { return base::Error(); });
  std::string pattern = randomBytes(Writer::kBlock, 6);
  ASSERT_FALSE(w.BeginFile({"grows", 0644, 0, 1000}));
  base::Error err;
  std::uint64_t fed = 0;
  while (!err && fed < (5ull << 30)) {
    err = w.Write(pattern);
    fed += pattern.size();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "zip: grows grew past 4 GiB while being read");
  EXPECT_LT(fed, (4ull << 30) + 2 * pattern.size());
  EXPECT_TRUE(w.Finish());
}

}  // namespace
}  // namespace zip
