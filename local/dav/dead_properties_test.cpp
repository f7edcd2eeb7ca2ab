/*
 * Exercises the property calls against a real file system, since the attribute limits and error
 * codes come from the kernel. The fixture prepares one scratch file, and its tests store, load,
 * list, remove and copy properties on it, including names long enough to be hashed or refused. The
 * last test runs without the fixture, on a procfs file, to see how lack of support is reported. A
 * base::Error is true when something failed, hence the ASSERT_FALSE around calls that should
 * succeed.
 */
#include "dav/dead_properties.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dav {
namespace {

// A scratch file for each test, in the first directory whose file system
// keeps user attributes: the temporary directory, else the build directory.
class DeadProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::filesystem::path& base :
         {std::filesystem::temp_directory_path(), std::filesystem::current_path()}) {
      std::string tmpl = (base / "dav-props-XXXXXX").string();
      // mkdtemp replaces the X's in place, so the template has to be a writable string, and
      // afterwards it holds the real directory name.
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      const int fd = ::open((tmpl + "/f").c_str(), O_RDWR | O_CREAT, 0600);
      // Opening a file succeeds even where attributes are not kept; only setting one shows whether
      // this directory will do.
      if (fd >= 0 && ::fsetxattr(fd, "user.probe", "1", 1, 0) == 0) {
        ::fremovexattr(fd, "user.probe");
        dir_ = tmpl;
        fd_ = fd;
        return;
      }
      // This directory did not serve, so its descriptor and files are cleaned up before the next
      // one is tried.
      if (fd >= 0) ::close(fd);
      std::filesystem::remove_all(tmpl);
    }
    // Skipping here keeps the test body from running, but TearDown still runs, with fd_ at -1 and
    // dir_ empty; its two checks are there for that.
    GTEST_SKIP() << "no file system here keeps user extended attributes (tried "
                 << std::filesystem::temp_directory_path() << " and the build directory)";
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The caller closes the descriptor; the file itself goes with the directory in TearDown.
  int Open(const char* name) { return ::open((dir_ + "/" + name).c_str(), O_RDWR | O_CREAT, 0600); }

  std::string dir_;
  int fd_ = -1;
};

// The &amp; shows whether a fragment comes back as it was written instead of being decoded and
// rebuilt.
const DeadProperty kAuthor{{"http://ex.com/z", "author"},
                           R"(<Z:author xmlns:Z="http://ex.com/z">Ann &amp; Bo</Z:author>)"};

TEST_F(DeadProperties, StoreLoadListRemove) {
  // A property in no namespace has an attribute name that ends in a blank, and it must still
  // survive the round trip.
  const DeadProperty plain{{"", "plain"}, "<plain>x</plain>"};
  ASSERT_FALSE(StoreDeadProperty(fd_, kAuthor));
  ASSERT_FALSE(StoreDeadProperty(fd_, plain));
  ASSERT_EQ(::fsetxattr(fd_, "user.other", "o", 1, 0),
            0);  // someone else's attribute stays out of the list

  DeadProperty got;
  bool found = false;
  ASSERT_FALSE(LoadDeadProperty(fd_, kAuthor.name, got, found));
  ASSERT_TRUE(found);
  EXPECT_EQ(got.fragment, kAuthor.fragment);
  ASSERT_FALSE(LoadDeadProperty(fd_, {"http://ex.com/other", "author"}, got, found));
  EXPECT_FALSE(found) << "the namespace is part of the name";

  std::vector<DeadProperty> all;
  ASSERT_FALSE(ListDeadProperties(fd_, all));
  ASSERT_EQ(all.size(), 2u);
  // The kernel promises no order for attribute names, so each entry is matched to its expected
  // value by local name.
  for (const DeadProperty& p : all) {
    const DeadProperty& want = p.name.local == "author" ? kAuthor : plain;
    EXPECT_EQ(p.name, want.name);
    EXPECT_EQ(p.fragment, want.fragment);
  }

  ASSERT_FALSE(RemoveDeadProperty(fd_, kAuthor.name));
  ASSERT_FALSE(RemoveDeadProperty(fd_, kAuthor.name)) << "removing a missing property succeeds";
  ASSERT_FALSE(LoadDeadProperty(fd_, kAuthor.name, got, found));
  EXPECT_FALSE(found);
}

TEST_F(DeadProperties, LongNamespacesAreHashedAndKeptApart) {
  // The namespace has 314 bytes, so the full name would take 11 + 1 + 1 + 314 = 327, over the
  // limit. The hashed one takes 11 + 1 + 1 + 16 = 29. The two namespaces share length and local
  // name, so only the hash keeps the attributes apart.
  const std::string ns1 = "http://ex.com/" + std::string(300, 'a');
  const std::string ns2 = "http://ex.com/" + std::string(300, 'b');
  const DeadProperty p1{{ns1, "p"}, "<x:p xmlns:x=\"" + ns1 + "\">1</x:p>"};
  const DeadProperty p2{{ns2, "p"}, "<x:p xmlns:x=\"" + ns2 + "\">2</x:p>"};
  EXPECT_TRUE(DeadPropertyAttrName(p1.name).starts_with("user.dav.h.p "));
  EXPECT_LE(DeadPropertyAttrName(p1.name).size(), 255u);
  ASSERT_FALSE(StoreDeadProperty(fd_, p1));
  ASSERT_FALSE(StoreDeadProperty(fd_, p2));
  std::vector<DeadProperty> all;
  ASSERT_FALSE(ListDeadProperties(fd_, all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE((all[0].name == p1.name && all[1].name == p2.name) ||
              (all[0].name == p2.name && all[1].name == p1.name));

  // Even hashed, this name needs 11 + 300 + 1 + 16 = 328 bytes, so no attribute name exists and
  // storing reports it.
  EXPECT_EQ(DeadPropertyAttrName({"", std::string(300, 'l')}), "");
  const base::Error e = StoreDeadProperty(fd_, {{"", std::string(300, 'l')}, "<x/>"});
  EXPECT_EQ(e.Errno(), ENAMETOOLONG);
}

TEST_F(DeadProperties, CopyGivesEveryPropertyToAnother) {
  ASSERT_FALSE(StoreDeadProperty(fd_, kAuthor));
  const int to = Open("copy");
  ASSERT_GE(to, 0);
  // The target starts with an older value of the same property, so the check below proves that
  // copying replaces it.
  ASSERT_FALSE(StoreDeadProperty(
      to, {kAuthor.name, "<Z:author xmlns:Z=\"http://ex.com/z\">old</Z:author>"}));
  ASSERT_FALSE(CopyDeadProperties(fd_, to));
  DeadProperty got;
  bool found = false;
  ASSERT_FALSE(LoadDeadProperty(to, kAuthor.name, got, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(got.fragment, kAuthor.fragment);
  ::close(to);
}

TEST_F(DeadProperties, AFullAttributeSpaceIsAnError) {
  // ext4 keeps a file's attributes in one block; tmpfs and others bound a value too.
  const DeadProperty huge{{"urn:x", "big"},
                          "<x:big xmlns:x=\"urn:x\">" + std::string(1 << 20, 'v') + "</x:big>"};
  // The value is over 1 MiB, while Linux itself refuses one above 64 KiB with E2BIG; a file system
  // with less room may answer ENOSPC, so either passes.
  const base::Error e = StoreDeadProperty(fd_, huge);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Errno() == ENOSPC || e.Errno() == E2BIG) << e.Text();
}

// Where attributes are not kept (procfs has none for the user namespace),
// every call says so in a way the caller can tell apart.
TEST(DeadPropertiesUnsupported, EveryCallReportsIt) {
  const int fd = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(fd, 0);
  const base::Error store = StoreDeadProperty(fd, kAuthor);
  EXPECT_TRUE(IsUnsupported(store)) << store.Text();
  // A full attribute space must not be mistaken for a file system without attributes, as callers
  // answer the two differently.
  EXPECT_FALSE(IsUnsupported(base::Error("other", ENOSPC)));
  DeadProperty got;
  // Starts as true so that the check below proves the call clears it.
  bool found = true;
  const base::Error load = LoadDeadProperty(fd, kAuthor.name, got, found);
  EXPECT_FALSE(found);
  // Reading may fail as unsupported or just find nothing; both are accepted, but no other error
  // is.
  EXPECT_TRUE(!load || IsUnsupported(load)) << load.Text();
  ::close(fd);
}

}  // namespace
}  // namespace dav
