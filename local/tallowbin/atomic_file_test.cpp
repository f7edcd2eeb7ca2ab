/*
 * Runs AtomicFile in a real temporary directory and judges it by what a reader would find there:
 * the listing, the contents and the mode. The TEST_P tests run once for each TempKind, so both
 * kinds of temporary file must give the same result and may differ only in what is listed while
 * writing. A test opens a file through the fixture, writes, then publishes, discards or destroys
 * it. The fallback test stands apart, in a forked child, because it changes the mounts of its
 * process.
 */
#include "tallowbin/atomic_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/temp_dir.h"

namespace tallowbin {
namespace {

namespace stdfs = std::filesystem;

class AtomicFileTest : public ::testing::TestWithParam<TempKind> {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.Ok()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // open starts f as the file name in the test's directory.
  base::Error open(AtomicFile& f, const std::string& name, TempKind kind = TempKind::kAuto) const {
    // A fresh descriptor for each call, handed over to f, so two AtomicFiles in one test never
    // share one.
    UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return f.Open(std::move(dir), name, path(name), kind);
  }
  // directory_iterator gives no fixed order, hence the sort. It does list dot names, so a leftover
  // hidden temporary name shows up here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const std::string& p) { return httpd::testutil::ReadFile(p); }

  httpd::testutil::TempDir tmp_;
  // Declared after tmp_, as members are initialized in that order and this one reads tmp_.
  const std::string dir_ = tmp_.Path();
};

TEST_P(AtomicFileTest, AppearsOnlyWhenPublished) {
  // The default mode 0666 less 027 is 0640, checked at the end. The umask is in force from Open
  // through Publish.
  mode_t old = ::umask(027);
  AtomicFile f;
  ASSERT_FALSE(open(f, "a.txt", GetParam()));
  std::string content(200000, '\0');
  // 7 is odd, so all 256 byte values occur, NUL among them; content cut at a NUL would not compare
  // equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(f.Write(content.substr(0, 1000)));
  ASSERT_FALSE(f.Write(content.substr(1000)));
  EXPECT_FALSE(stdfs::exists(path("a.txt")));
  auto err = f.Publish();
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});  // no temporary name left
  EXPECT_EQ(read(path("a.txt")), content);
  struct stat st;
  ASSERT_EQ(::stat(path("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_P(AtomicFileTest, OnlyTheHiddenNameIsVisibleWhileWriting) {
  AtomicFile f;
  ASSERT_FALSE(open(f, "a.txt", GetParam()));
  ASSERT_FALSE(f.Write("x"));
  auto during = names();
  if (GetParam() == TempKind::kHiddenName) {
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".tallowbin-upload-", 0), 0u) << during[0];
  } else {
    // /tmp offers unnamed files on every file system that it is usually on.
    EXPECT_TRUE(during.empty());
  }
}

TEST_P(AtomicFileTest, DiscardLeavesNothing) {
  {
    // The inner scope ends f's life before the directory is listed, so it is the destructor that
    // has to clean up.
    AtomicFile f;
    ASSERT_FALSE(open(f, "a.txt", GetParam()));
    ASSERT_FALSE(f.Write("partial"));
  }  // destroyed unpublished, as when an upload fails midway
  EXPECT_TRUE(names().empty());
}

// Both files are open before either publishes, so the name is still free at each Open and the
// conflict can only come up at the second Publish.
TEST_P(AtomicFileTest, SecondPublisherOfANameLosesAndChangesNothing) {
  AtomicFile first, second;
  ASSERT_FALSE(open(first, "a.txt", GetParam()));
  ASSERT_FALSE(open(second, "a.txt", GetParam()));
  ASSERT_FALSE(first.Write("first"));
  ASSERT_FALSE(second.Write("second, longer"));
  ASSERT_FALSE(first.Publish());
  auto err = second.Publish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), path("a.txt") + ": already exists");
  EXPECT_EQ(err.Errno(), EEXIST);
  // second is still alive here, and its temporary file has to go before the names are compared.
  second.Discard();
  EXPECT_EQ(read(path("a.txt")), "first");
  EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
}

TEST_P(AtomicFileTest, ConcurrentPublishersExactlyOneWins) {
  constexpr int kNames = 40;
  std::vector<std::thread> threads;
  // Each thread writes only its own inner vector. vector<bool> packs its elements into shared
  // words, so two threads setting bits of one vector would race.
  std::vector<std::vector<bool>> won(2, std::vector<bool>(kNames));
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        AtomicFile f;
        // A failed Open or Write leaves the entry false; a name that neither thread published then
        // fails the ASSERT_NE below.
        if (open(f, std::to_string(i), GetParam())) continue;
        if (f.Write(std::string(5000, static_cast<char>('a' + t)))) continue;
        auto err = f.Publish();
        won[t][i] = !err;
        if (err) {
          EXPECT_EQ(err.Text(), path(std::to_string(i)) + ": already exists");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kNames; ++i) {
    ASSERT_NE(won[0][i], won[1][i]) << "name " << i;
    // The content must be the winner's alone, 5000 equal bytes, which also rules out a mix of
    // both.
    EXPECT_EQ(read(path(std::to_string(i))), std::string(5000, won[0][i] ? 'a' : 'b'));
  }
  EXPECT_EQ(names().size(), static_cast<std::size_t>(kNames));
}

TEST_P(AtomicFileTest, DanglingLinkAtTheNameIsNotFollowed) {
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("a.txt").c_str()), 0);
  AtomicFile f;
  ASSERT_FALSE(open(f, "a.txt", GetParam()));
  ASSERT_FALSE(f.Write("x"));
  auto err = f.Publish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), path("a.txt") + ": already exists");
  // Creating the file through the link would have made this target.
  EXPECT_FALSE(stdfs::exists(path("elsewhere")));
}

// PublishReplacing takes the name in one rename: the old file, a link (not
// what it leads to) or nothing; never a directory; and leaves no temporary name.
TEST_P(AtomicFileTest, PublishReplacingReplacesFilesAndLinksNotDirectories) {
  tmp_.WriteFile("a.txt", "old");
  tmp_.WriteFile("target", "kept");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  for (const char* name : {"a.txt", "link", "new.txt"}) {
    AtomicFile f;
    ASSERT_FALSE(open(f, name, GetParam()));
    ASSERT_FALSE(f.Write("new"));
    ASSERT_FALSE(f.PublishReplacing()) << name;
    EXPECT_EQ(read(path(name)), "new") << name;
  }
  // Reading "link" gives "new" even if the write went through it. Only these two checks show that
  // the link itself was replaced and its target left alone.
  EXPECT_FALSE(stdfs::is_symlink(path("link")));
  EXPECT_EQ(read(path("target")), "kept");
  AtomicFile f;
  ASSERT_FALSE(open(f, "dir", GetParam()));
  auto err = f.PublishReplacing();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), EISDIR);
  f.Discard();
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "dir", "link", "new.txt", "target"}));
}

// Every step after Open is relative to the directory opened then, so a
// directory swapped for a link to elsewhere does not get the file.
TEST_P(AtomicFileTest, DirectorySwappedForALinkKeepsTheFile) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
  AtomicFile f;
  // Opened here and not by the fixture's open, as the target lies in a subdirectory. The
  // descriptor stays with that directory when it is renamed to "moved", while the path "d" then
  // leads to "elsewhere".
  UniqueFd dir(::open(path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_FALSE(f.Open(std::move(dir), "a.txt", path("d/a.txt"), GetParam()));
  ASSERT_FALSE(f.Write("x"));
  ASSERT_EQ(::rename(path("d").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("d").c_str()), 0);
  ASSERT_FALSE(f.Publish());
  EXPECT_EQ(read(path("moved/a.txt")), "x");
  EXPECT_TRUE(stdfs::is_empty(path("elsewhere")));
  EXPECT_EQ(stdfs::directory_iterator(path("moved"))->path().filename(), "a.txt");
}

// A suite of its own, as googletest does not allow TEST_F and TEST_P in one suite. It has no
// parameter, so GetParam must not be called in it.
class AtomicFileFallbackTest : public AtomicFileTest {};

// Without /proc the unnamed file cannot be linked by its descriptor's name; its
// content then goes to a hidden name that is linked instead.
TEST_F(AtomicFileFallbackTest, PublishesWithoutProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc in a mount namespace needs root";
  std::string content(300000, '\0');
  // The period 251 divides no power of two, so a block copied to the wrong offset shows: byte 4096
  // is 80, not 0.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child gets its own mount namespace, made private first so that the empty tmpfs over
    // /proc does not spread to the parent's. Exit status 2 means this setup failed and the test is
    // skipped; 1 means that publishing failed.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(2);
    }
    AtomicFile f;
    // The result travels as the exit status, since a failure recorded in the child would not reach
    // the parent's googletest. _exit also skips the cleanup of the copied fixture.
    bool ok = !open(f, "a.bin") && !f.Write(content) && !f.Publish();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot make a mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(path("a.bin")), content);
  EXPECT_EQ(names(), std::vector<std::string>{"a.bin"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, AtomicFileTest,
                         ::testing::Values(TempKind::kAuto, TempKind::kHiddenName),
                         [](const auto& info) {
                           // These become part of the test names, so they must be unique and hold
                           // no spaces or dashes.
                           return info.param == TempKind::kAuto ? "Unnamed" : "HiddenName";
                         });

}  // namespace
}  // namespace tallowbin
