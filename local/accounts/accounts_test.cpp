/*
 * Tests how rights are parsed and ranked, how passwords are checked against stored hashes, how
 * path limits and the anonymous right combine, and how a holder moves from one snapshot to the
 * next. The tests before the last build their data in memory. The last one writes a real file in a
 * temporary directory and reloads it through good and bad contents, so its steps depend on one
 * another.
 */
#include "accounts/accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "accounts/accounts_holder.h"
#include "accounts/hash_maker_test_util.h"

namespace accounts {
namespace {

using testing::MakeHash;

TEST(Right, ParseAndName) {
  struct Case {
    const char* text;
    std::optional<Right> want;
  };
  const Case cases[] = {
      {"none", Right::kNone},  {"read", Right::kRead},   {"upload", Right::kUpload},
      {"all", Right::kAll},    {"", std::nullopt},       {"All", std::nullopt},
      {" read", std::nullopt}, {"delete", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRight(c.text), c.want) << c.text;
    if (c.want) {
      EXPECT_EQ(RightName(*c.want), c.text);
    }
  }
  // The rank of the enumerators carries meaning: the greater of two rights is what EffectiveRight
  // is expected to give below, so a reordering would change who may do what.
  EXPECT_LT(Right::kNone, Right::kRead);
  EXPECT_LT(Right::kRead, Right::kUpload);
  EXPECT_LT(Right::kUpload, Right::kAll);
  EXPECT_EQ(DefaultAnonymousRight(false), Right::kAll);
  EXPECT_EQ(DefaultAnonymousRight(true), Right::kNone);
}

TEST(Accounts, CheckAcceptsEachAccountsOwnPasswordOnly) {
  // One list mixes three kinds of hash, so Check has to go by each stored hash and not assume one
  // kind for the whole list.
  const Accounts accounts({{"alice", MakeHash("$y$", "a-pass"), Right::kAll, {}},
                           {"bob", MakeHash("$2b$", "b-pass"), Right::kRead, {}},
                           {"carol", MakeHash("$6$", "c-pass"), Right::kUpload, {}}},
                          7);
  EXPECT_EQ(accounts.Generation(), 7u);
  EXPECT_TRUE(accounts.Check("alice", "a-pass"));
  EXPECT_TRUE(accounts.Check("bob", "b-pass"));
  EXPECT_TRUE(accounts.Check("carol", "c-pass"));
  EXPECT_FALSE(accounts.Check("alice", "b-pass"));
  EXPECT_FALSE(accounts.Check("bob", "a-pass"));
  EXPECT_FALSE(accounts.Check("Alice", "a-pass"));
  EXPECT_FALSE(accounts.Check("mallory", "a-pass"));
  EXPECT_FALSE(accounts.Check("", ""));
  EXPECT_FALSE(Accounts().Check("alice", "a-pass"));
}

TEST(Accounts, UnknownNameIsCheckedAgainstTheCommonestCostClass) {
  // The decoy for an unknown name is a real hash of the class most accounts
  // use, so the unknown name costs what a known one does; the decoy's own
  // password still does not let the unknown name in.
  const Accounts accounts({{"a", MakeHash("$6$", "pw"), Right::kAll, {}},
                           {"b", MakeHash("$y$", "pw"), Right::kAll, {}},
                           {"c", MakeHash("$y$", "pw"), Right::kAll, {}}},
                          1);
  // All three accounts share "pw", so the password fits whichever of their hashes is tried, and
  // only the unknown name can cause the refusal.
  EXPECT_FALSE(accounts.Check("nobody", "pw"));
  EXPECT_TRUE(accounts.Check("c", "pw"));
}

TEST(Account, RightAtHonoursLimitsElementWise) {
  const Account photos{"p", "", Right::kUpload, {"/photos", "/music/jazz"}};
  const Account root{"r", "", Right::kRead, {"/"}};
  const Account whole{"w", "", Right::kAll, {}};
  struct Case {
    const Account* account;
    const char* path;
    Right want;
  };
  // Limits match whole path elements after dots and doubled slashes are resolved. "/photos2"
  // shares only letters with "/photos" and gives none; "/photos/../secret" becomes "/secret" and
  // falls outside; "/photos/../../photos/x" cannot climb above the root, so it ends at "/photos/x"
  // and keeps the upload right.
  const Case cases[] = {
      {&photos, "/photos", Right::kUpload},
      {&photos, "/photos/", Right::kUpload},
      {&photos, "/photos/2024/a.jpg", Right::kUpload},
      {&photos, "/music/jazz/x.mp3", Right::kUpload},
      {&photos, "/photos2", Right::kNone},
      {&photos, "/photos2/a.jpg", Right::kNone},
      {&photos, "/photo", Right::kNone},
      {&photos, "/", Right::kNone},
      {&photos, "", Right::kNone},
      {&photos, "/music", Right::kNone},
      {&photos, "/music/jazzy", Right::kNone},
      {&photos, "/photos/../secret", Right::kNone},
      {&photos, "/photos/../../photos/x", Right::kUpload},
      {&photos, "/../photos", Right::kUpload},
      {&photos, "//photos//x", Right::kUpload},
      {&photos, "photos/x", Right::kUpload},  // taken as rooted
      {&photos, "/photos/./x", Right::kUpload},
      {&photos, "/photos%2f..", Right::kNone},  // decoded already: a name of its own
      {&root, "/anything/at/all", Right::kRead},
      {&root, "/", Right::kRead},
      {&whole, "/x/../..", Right::kAll},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.account->RightAt(c.path), c.want) << c.account->name << " " << c.path;
}

TEST(Accounts, EffectiveRightIsTheGreaterOfAnonymousAndTheAccounts) {
  const Accounts accounts({{"reader", "", Right::kRead, {}},
                           {"uploader", "", Right::kUpload, {"/photos"}},
                           {"admin", "", Right::kAll, {}}},
                          1);
  struct Case {
    std::optional<std::string_view> account;
    Right anonymous;
    const char* path;
    Right want;
  };
  // With no account the anonymous right stands alone. "uploader" on "/photos/../music" is judged
  // as "/music", outside its limit, so its own right is none and the anonymous read wins.
  const Case cases[] = {
      {std::nullopt, Right::kNone, "/", Right::kNone},
      {std::nullopt, Right::kRead, "/x", Right::kRead},
      {std::nullopt, Right::kAll, "/x", Right::kAll},
      {"reader", Right::kNone, "/x", Right::kRead},
      {"reader", Right::kUpload, "/x", Right::kUpload},
      {"uploader", Right::kNone, "/photos/a", Right::kUpload},
      {"uploader", Right::kNone, "/music", Right::kNone},
      {"uploader", Right::kRead, "/music", Right::kRead},
      {"uploader", Right::kRead, "/photos/../music", Right::kRead},
      {"admin", Right::kNone, "/", Right::kAll},
      // A name that is gone after a reload has the anonymous right only.
      {"gone", Right::kRead, "/x", Right::kRead},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveRight(accounts, c.account, c.anonymous, c.path), c.want)
        << (c.account ? *c.account : "(anonymous)") << " " << RightName(c.anonymous) << " "
        << c.path;
  }
}

TEST(AccountsHolder, ReloadSwapsGoodFilesAndKeepsTheOldOnABadOne) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/accounts_holder_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/accounts.txt";
  AccountsHolder holder(path);
  EXPECT_EQ(holder.Current()->Generation(), 0u);
  EXPECT_TRUE(holder.Current()->Empty());

  const base::Error missing = holder.Reload();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), path + ": no such file or directory");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Reload reads it.
  std::ofstream(path) << "alice:" << MakeHash("$y$", "one") << ":read\n";
  ASSERT_FALSE(holder.Reload());
  const std::shared_ptr<const Accounts> first = holder.Current();
  EXPECT_EQ(first->Generation(), 1u);
  EXPECT_TRUE(first->Check("alice", "one"));

  // The entry for alice is still good and the one for bob is not: one bad entry must reject the
  // whole file.
  std::ofstream(path) << "alice:" << MakeHash("$y$", "one") << ":read\nbob:plain\n";
  const base::Error bad = holder.Reload();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Text().starts_with(path + ":2: \"bob\": a plain-text password")) << bad.Text();
  // Compares pointers: the very same snapshot must remain, not an equal copy.
  EXPECT_EQ(holder.Current(), first);

  std::ofstream(path) << "alice:" << MakeHash("$2b$", "two") << "\n";
  ASSERT_FALSE(holder.Reload());
  // Four reloads so far, two of them good, give generation 2: a failed read uses up no number.
  EXPECT_EQ(holder.Current()->Generation(), 2u);
  EXPECT_TRUE(holder.Current()->Check("alice", "two"));
  // The new entry names no right, which gives kAll.
  EXPECT_EQ(holder.Current()->Find("alice")->right, Right::kAll);
  // A request that took the old snapshot goes on with it.
  EXPECT_TRUE(first->Check("alice", "one"));
  EXPECT_EQ(first->Find("alice")->right, Right::kRead);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace accounts
