/*
 * Checks the accounts file parser from text to result, with real hashes made once for the whole
 * suite. One test compares every accepted line form with the accounts it should give, one covers
 * files without accounts, and a table pairs each kind of bad line with its error text. The last
 * test goes through the disk, where errors from the system also have to name the path.
 */
#include "accounts/accounts_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/hash_maker_test_util.h"

namespace accounts {
namespace {

using testing::MakeHash;

// The hashes are static because the framework makes a new fixture object for each test, while
// SetUpTestSuite runs once before the first. The tests only read them.
class AccountsFileTest : public ::testing::Test {
 protected:
  // One hash of each accepted kind, made once: hashing is slow on purpose.
  static void SetUpTestSuite() {
    y = MakeHash("$y$", "y-pass");
    b = MakeHash("$2b$", "b-pass");
    b2y = MakeHash("$2y$", "b2y-pass");
    s6 = MakeHash("$6$", "s6-pass");
    s5 = MakeHash("$5$", "s5-pass");
  }
  static inline std::string y, b, b2y, s6, s5;
};

TEST_F(AccountsFileTest, ReadsEveryForm) {
  // The text mixes a byte order mark, blank lines, indentation, CR LF and a last line without a
  // line feed. The 'e' after the second \xA9 is written \x65 because a hex escape swallows every
  // hex digit that follows it.
  const std::string text =
      "\xEF\xBB\xBF# the people\n"
      "\n"
      "alice:" +
      y +
      "\n"
      "  bob:" +
      b +
      ":read   \r\n"
      "\t# indented comment\n"
      "carol:" +
      b2y +
      ":upload@/photos,/music/../shared/,//deep//x\n"
      "d\xC3\xA9sir\xC3\xA9\x65 with space:" +
      s6 +
      ":all\n"
      "eve:" +
      s5 + ":read@/";  // no final line feed
  std::vector<Account> got;
  ASSERT_FALSE(ParseAccountsFile("accounts.txt", text, got));
  // The loop below indexes want by got's size, so a wrong count has to end the test here.
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    std::string name;
    std::string hash;
    Right right;
    std::vector<std::string> limits;
  };
  // Carol's limits show the cleaning: "/music/../shared/" becomes "/shared" and "//deep//x"
  // becomes "/deep/x". Eve's "/" is kept as a limit, which is not the same list as the empty one
  // of alice.
  const Want want[] = {
      {"alice", y, Right::kAll, {}},
      {"bob", b, Right::kRead, {}},
      {"carol", b2y, Right::kUpload, {"/photos", "/shared", "/deep/x"}},
      {"d\xC3\xA9sir\xC3\xA9\x65 with space", s6, Right::kAll, {}},
      {"eve", s5, Right::kRead, {"/"}},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].hash, want[i].hash) << want[i].name;
    EXPECT_EQ(got[i].right, want[i].right) << want[i].name;
    EXPECT_EQ(got[i].limits, want[i].limits) << want[i].name;
  }
}

TEST_F(AccountsFileTest, EmptyAndCommentOnlyFilesHaveNoAccounts) {
  for (const char* text : {"", "\n\n", "# nobody yet\n", "   \r\n"}) {
    // The vector starts with one account, so the test also shows that a successful parse replaces
    // old contents rather than adding to them.
    std::vector<Account> got{Account{}};
    EXPECT_FALSE(ParseAccountsFile("a", text, got)) << text;
    EXPECT_TRUE(got.empty()) << text;
  }
}

TEST_F(AccountsFileTest, RefusalsNameFileAndLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // the whole error, or its start when it ends in "..."
  };
  // The ending shared by the errors for a plain-text password and for an empty hash.
  const std::string tail = " (make one with mkpasswd -m yescrypt or htpasswd -nB)";
  const Case cases[] = {
      {"plain-text password", "# c\nalice:hunter2\n",
       "accounts.txt:2: \"alice\": a plain-text password, not a hash" + tail},
      {"plain-text password with a right", "alice:hunter2:read\n",
       "accounts.txt:1: \"alice\": a plain-text password, not a hash" + tail},
      {"empty hash", "alice:\n", "accounts.txt:1: \"alice\": no password hash" + tail},
      {"empty hash before a right", "alice::read\n",
       "accounts.txt:1: \"alice\": no password hash" + tail},
      {"MD5", "alice:$1$ylN04Ev1$uhRKsemfDYCN9r.GPNILy.\n",
       "accounts.txt:1: \"alice\": an MD5 hash, ..."},
      {"DES", "alice:abzlUXK5ed5rs\n", "accounts.txt:1: \"alice\": a DES hash, ..."},
      {"NT", "alice:$3$$8cc19b6a8cfeac299c2871c86b38de28\n",
       "accounts.txt:1: \"alice\": an NT hash, ..."},
      {"old bcrypt", "alice:" + MakeHash("$2a$", "x") + "\n",
       "accounts.txt:1: \"alice\": an old bcrypt hash ..."},
      {"unknown kind", "alice:$9$abc$def\n", "accounts.txt:1: \"alice\": a hash of a kind ..."},
      {"malformed", "alice:" + y.substr(0, y.size() - 2) + "\n",
       "accounts.txt:1: \"alice\": a malformed yescrypt hash"},
      {"parameters crypt refuses", "alice:$6$rounds=10$salt$" + std::string(86, 'a') + "\n",
       "accounts.txt:1: \"alice\": a hash whose parameters crypt(3) does not take"},
      {"no colon", "\n\nalice " + y + "\n", "accounts.txt:3: no ':' after the account name"},
      {"no name", ":" + y + "\n", "accounts.txt:1: no account name before the ':'"},
      {"control character in the name", "al\x01ice:" + y + "\n",
       "accounts.txt:1: the account name holds a control character"},
      {"tab in the name", "al\tice:" + y + "\n",
       "accounts.txt:1: the account name holds a control character"},
      {"not UTF-8", "al\xFFice:" + y + "\n", "accounts.txt:1: not UTF-8 text"},
      {"overlong UTF-8", "al\xC0\xAFice:" + y + "\n", "accounts.txt:1: not UTF-8 text"},
      {"duplicate name", "alice:" + y + "\n# x\nbob:" + b + "\nalice:" + s6 + ":read\n",
       "accounts.txt:4: the account \"alice\" is on line 1 already"},
      {"unknown right", "alice:" + y + ":write\n",
       "accounts.txt:1: \"alice\": unknown right \"write\" (read, upload or all)"},
      {"right in capitals", "alice:" + y + ":READ\n",
       "accounts.txt:1: \"alice\": unknown right \"READ\" ..."},
      {"right none", "alice:" + y + ":none\n",
       "accounts.txt:1: \"alice\": unknown right \"none\" ..."},
      {"empty right", "alice:" + y + ":\n", "accounts.txt:1: \"alice\": unknown right \"\" ..."},
      {"limits without a right", "alice:" + y + ":@/x\n",
       "accounts.txt:1: \"alice\": unknown right \"\" ..."},
      {"a field after the right", "alice:" + y + ":read:x\n",
       "accounts.txt:1: \"alice\": unknown right \"read:x\" ..."},
      {"limits on the hash", "alice:" + y + "@/x\n",
       "accounts.txt:1: \"alice\": a malformed yescrypt hash"},
      {"empty limit", "alice:" + y + ":read@\n",
       "accounts.txt:1: \"alice\": an empty path after '@' or ','"},
      {"empty limit in a list", "alice:" + y + ":read@/a,,/b\n",
       "accounts.txt:1: \"alice\": an empty path ..."},
      {"trailing comma", "alice:" + y + ":read@/a,\n",
       "accounts.txt:1: \"alice\": an empty path ..."},
      {"relative limit", "alice:" + y + ":read@photos\n",
       "accounts.txt:1: \"alice\": the limit \"photos\" does not start with '/'"},
      {"control character in a limit", "alice:" + y + ":read@/a\x7f\n",
       "accounts.txt:1: \"alice\": the limit \"/a\\x7f\" holds a control character"},
  };
  for (const Case& c : cases) {
    std::vector<Account> got;
    const base::Error err = ParseAccountsFile("accounts.txt", c.text, got);
    // An unexpected success ends the test, as there would be no error text to compare.
    ASSERT_TRUE(err) << c.what;
    // The three dots are cut off and the rest must be the start of the error; other cases must
    // match in full, so added or missing words fail too.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(err.Text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.what << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.what;
    }
    // The plain-text cases use this word as the password, and the error must not repeat it.
    EXPECT_EQ(err.Text().find("hunter2"), std::string::npos) << c.what;
    // Holds even when earlier lines were good, as in "duplicate name", since accounts are handed
    // over only after the whole text has passed.
    EXPECT_TRUE(got.empty()) << c.what;
  }
}

TEST_F(AccountsFileTest, ReadsAFileAndNamesAMissingOne) {
  char dir[] = "/tmp/accounts_file_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/accounts.txt";
  std::ofstream(path) << "alice:" << y << ":read\nbob:secret\n";
  std::vector<Account> got;
  base::Error err = ReadAccountsFile(path, got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), path + ":2: \"bob\": a plain-text password, not a hash" +
                            " (make one with mkpasswd -m yescrypt or htpasswd -nB)");
  // Opening the stream again truncates the file, so the bad line for bob is gone.
  std::ofstream(path) << "alice:" << y << ":read\n";
  ASSERT_FALSE(ReadAccountsFile(path, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].right, Right::kRead);

  // This path fails at the open, while the directory below opens and fails at the read; both
  // errors have the same form, path first and then the system's reason.
  err = ReadAccountsFile(std::string(dir) + "/missing.txt", got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), std::string(dir) + "/missing.txt: no such file or directory");
  err = ReadAccountsFile(dir, got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), std::string(dir) + ": is a directory");
  // The file has to go first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace accounts
