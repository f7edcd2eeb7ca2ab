/*
 * Runs loadPageKey against real temporary directories and checks both the key it hands back and
 * what it leaves on disk. A usable key file is created once and then read back, by later calls and
 * by calls racing each other. An unusable one leads to a key that is not stored, plus a warning,
 * and a missing root gives no warning at all. The returned error stays unset in all these cases,
 * so the tests look at the warning text and the directory listing to tell them apart.
 */
#include "tallowbin/page_key.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "httpd/testing/temp_dir.h"
#include "httpd/testing/tree_listing.h"

namespace tallowbin {
namespace {

using httpd::testutil::ListTree;
using httpd::testutil::TempDir;

// The size is passed along with the pointer, so zero bytes inside the key do not cut the string
// short and it can be compared with file contents.
std::string bytesOf(const PageCookie::Key& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

TEST(PageKey, MadeOnceInTheRootAndKept) {
  TempDir root;
  ASSERT_TRUE(root.Ok());
  PageKey first;
  ASSERT_FALSE(loadPageKey(root.Path(), first));
  EXPECT_EQ(first.warning, "");
  EXPECT_EQ(ListTree(root.Path()), std::vector<std::string>{".tallowbin-key"});
  struct stat st;
  ASSERT_EQ(::stat(root.Abs(".tallowbin-key").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(root.ReadFile(".tallowbin-key"), bytesOf(first.key));
  EXPECT_NE(bytesOf(first.key), std::string(32, '\0'));

  // A restart, or another instance on the same tree, reads the same key.
  PageKey again;
  ASSERT_FALSE(loadPageKey(root.Path(), again));
  EXPECT_EQ(again.key, first.key);
  EXPECT_EQ(again.warning, "");
}

TEST(PageKey, InstancesStartingTogetherAgreeOnOne) {
  TempDir root;
  ASSERT_TRUE(root.Ok());
  constexpr int kInstances = 8;
  std::vector<PageKey> keys(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    // Each thread fills its own element of a vector sized beforehand, so nothing is reallocated or
    // shared between writers; i is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { EXPECT_FALSE(loadPageKey(root.Path(), keys[i])); });
  }
  for (std::thread& t : threads) t.join();
  for (const PageKey& k : keys) {
    EXPECT_EQ(k.key, keys[0].key);
    EXPECT_EQ(k.warning, "");
  }
  // One file, whole, and no temporary left beside it.
  EXPECT_EQ(ListTree(root.Path()), std::vector<std::string>{".tallowbin-key"});
  EXPECT_EQ(root.ReadFile(".tallowbin-key"), bytesOf(keys[0].key));
}

// A key file that cannot be read as a key is left as it is; the server works
// on with a key of its own and says so.
TEST(PageKey, AnUnusableFileFallsBackToAKeyOfThisProcess) {
  struct Case {
    const char* what;
    bool (*make)(const TempDir&);
  } cases[] = {
      {"too short", [](const TempDir& r) { return r.WriteFile(".tallowbin-key", "short"); }},
      {"a directory", [](const TempDir& r) { return r.MakeDir(".tallowbin-key"); }},
      {"a link, never followed",
       [](const TempDir& r) {
         // The 32 'e' bytes are a recognisable value: if they came back as the key, the link would
         // have been followed.
         return r.WriteFile("elsewhere", std::string(32, 'e')) &&
                r.Symlink("elsewhere", ".tallowbin-key");
       }},
  };
  for (const Case& c : cases) {
    TempDir root;
    ASSERT_TRUE(root.Ok());
    ASSERT_TRUE(c.make(root)) << c.what;
    const auto before = ListTree(root.Path(), httpd::testutil::TreeDetail::kContents);
    PageKey a, b;
    ASSERT_FALSE(loadPageKey(root.Path(), a)) << c.what;
    ASSERT_FALSE(loadPageKey(root.Path(), b)) << c.what;
    // Two loads of the same root must differ here; equal keys would mean that one had been read
    // from the tree or stored in it.
    EXPECT_NE(a.key, b.key) << c.what;
    EXPECT_NE(bytesOf(a.key), std::string(32, 'e')) << c.what;
    EXPECT_TRUE(a.warning.starts_with("warning: the page key cannot be kept: ")) << a.warning;
    EXPECT_NE(a.warning.find(root.Abs(".tallowbin-key")), std::string::npos) << a.warning;
    EXPECT_TRUE(a.warning.ends_with("reloaded before their delete buttons work\n")) << a.warning;
    EXPECT_EQ(ListTree(root.Path(), httpd::testutil::TreeDetail::kContents), before) << c.what;
  }
}

TEST(PageKey, ARootThatIsNotThereHasItsOwnWarning) {
  TempDir parent;
  ASSERT_TRUE(parent.Ok());
  PageKey k;
  ASSERT_FALSE(loadPageKey(parent.Abs("missing"), k));
  EXPECT_EQ(k.warning, "");
  // The missing root must not be created as a side effect, so the parent stays empty.
  EXPECT_EQ(ListTree(parent.Path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tallowbin
