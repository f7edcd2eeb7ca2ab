/*
 * Checks the start-up warnings word for word, from tables of cases where the input allows it. The
 * command-line cases are pure data, while the root cases run against a temporary directory that
 * holds one file. Expected texts are spelled out here instead of shared with the code, so a
 * changed wording shows up as a failure.
 */
#include "tallowbin/startup_warnings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/temp_dir.h"

namespace tallowbin {
namespace {

using Words = std::vector<std::string>;

// Each case pairs a whole command line, program name included, with the words left over. Once a
// word stops the parser, later flags are left over too: "/srv -d x" gives all three words.
TEST(IgnoredWords, AreTheWordsTheFlagParserStopsAt) {
  struct Case {
    const char* name;
    Words words;
    Words ignored;
  } cases[] = {
      {"nothing", {"tallowbin"}, {}},
      {"flags with values", {"tallowbin", "-p", "9000", "--d", "/srv"}, {}},
      {"a value that looks like a flag", {"tallowbin", "-d", "-p"}, {}},
      {"attached values", {"tallowbin", "-p=9000", "-d=/srv"}, {}},
      {"a directory alone", {"tallowbin", "/root/Music"}, {"/root/Music"}},
      {"after the flags", {"tallowbin", "-p", "9000", "/srv", "-d", "x"}, {"/srv", "-d", "x"}},
      {"after an attached value", {"tallowbin", "-d=/srv", "extra"}, {"extra"}},
      {"a single dash", {"tallowbin", "-", "x"}, {"-", "x"}},
      {"after a double dash", {"tallowbin", "-p", "1", "--", "-d", "x"}, {"-d", "x"}},
      {"a double dash alone", {"tallowbin", "--"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ignoredWords(c.words), c.ignored) << c.name;
}

// A root below a file fails in stat with "not a directory" rather than "does not exist", so it
// takes the general message. An empty d passes because it stands for the working directory.
TEST(StartupWarnings, NameTheRootOrTheIgnoredWords) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.WriteFile("file.txt", "x"));
  const std::string dashD = "; to serve a directory, use -d DIR";
  const std::string missing = "; every request gets 404 until it is made";
  const std::string notDir = "; there is nothing under it to serve";
  struct Case {
    const char* name;
    std::string d;
    Words words;
    Words warnings;
  } cases[] = {
      {"a readable directory", root.Path(), {"tallowbin", "-d", root.Path()}, {}},
      {"the working directory", "", {"tallowbin"}, {}},
      {"missing",
       root.Abs("missing"),
       {"tallowbin"},
       {"warning: directory \"" + root.Abs("missing") + "\" does not exist" + missing}},
      {"a file",
       root.Abs("file.txt"),
       {"tallowbin"},
       {"warning: \"" + root.Abs("file.txt") + "\" is not a directory" + notDir}},
      {"below a file",
       root.Abs("file.txt/x"),
       {"tallowbin"},
       {"warning: cannot serve directory \"" + root.Abs("file.txt/x") + "\": not a directory"}},
      {"a name that is not a flag, quoted",
       root.Path(),
       {"tallowbin", "/root/My Music", "a\nb"},
       {"warning: ignored words on the command line: \"/root/My Music\" \"a\\nb\"" + dashD}},
      {"both, the root first",
       root.Abs("missing"),
       {"tallowbin", "x"},
       {"warning: directory \"" + root.Abs("missing") + "\" does not exist" + missing,
        "warning: ignored words on the command line: \"x\"" + dashD}},
  };
  // The vectors are compared whole, so an extra line or a changed order fails as well.
  for (const Case& c : cases) EXPECT_EQ(startupWarnings(c.d, c.words), c.warnings) << c.name;
}

TEST(StartupWarnings, UnreadableOrUnsearchableRoot) {
  // The superuser passes the access check whatever the mode, so no warning would come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory; run as another user";
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  // 0300 allows search but not reading, 0600 reading but not search; lacking either one is enough
  // for the warning. The names use the decimal values, dir192 and dir384, which keeps the two
  // apart.
  for (mode_t mode : {0300, 0600}) {
    std::string d = root.Abs("dir" + std::to_string(mode));
    ASSERT_EQ(::mkdir(d.c_str(), mode), 0);
    EXPECT_EQ(startupWarnings(d, {"tallowbin"}),
              Words{"warning: cannot read directory \"" + d + "\": permission denied"})
        << std::oct << mode;
  }
}

// Passwords over plain HTTP are said once, only when there are accounts and
// no HTTPS.
TEST(StartupWarnings, PlainHttpWithAccounts) {
  // Only the start of the text is fixed here; the other three combinations must give an empty
  // string.
  EXPECT_TRUE(plainHttpWarning(true, false).starts_with("warning: accounts over plain HTTP"));
  EXPECT_EQ(plainHttpWarning(true, true), "");
  EXPECT_EQ(plainHttpWarning(false, false), "");
  EXPECT_EQ(plainHttpWarning(false, true), "");
}

}  // namespace
}  // namespace tallowbin
