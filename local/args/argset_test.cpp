/*
 * Runs whole sets through Parse with a controlled command line and environment, then checks the
 * resulting values, their kinds and the error texts. The fixture hands over a bare program name
 * before each test, and tests replace it or add variables before they call Parse. Because a set
 * resolves once, a test that needs another outcome builds another set. Several tests inspect the
 * state left after a failure, which shows how far the stages got.
 */
#include "args/argset.h"

#include <gtest/gtest.h>

#include "args/command_line.h"
#include "args/scoped_env_test_util.h"
#include "args/value_format.h"

namespace args {
namespace {

// The kind is part of the text, so a number left as a string fails the comparison: "string 30"
// differs from "int64 30".
std::string Show(const Value& v) { return std::string(KindName(v)) + " " + FormatValue(v); }

// Every test hands over its own command line; the variables it sets are
// restored when it ends.
class ArgSetTest : public ::testing::Test {
 protected:
  void CommandLine(std::vector<std::string> words) { SetCommandLine(std::move(words)); }
  void Env(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  // Keeps the test runner's own words away from the flag parser, which would refuse those it does
  // not know.
  void SetUp() override { CommandLine({"prog"}); }

  // Holds the guards until the fixture is destroyed, so variables stay in force for the whole test
  // body.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ArgSetTest, GetFindsByEnvThenFlagOnlyOnceParsed) {
  ArgSet set = NewArgSet();
  set.Append(STRING, "Tbq_Mixed", "", "m");
  set.Append(STRING, "", "", "empty key");
  set.Append(STRING, "tbq_x", "", "x");
  // The argument is already in the set here; it is hidden only because Parse has not run.
  EXPECT_EQ(set.Get("tbq_x"), nullptr);
  EXPECT_EQ(set.GetString("tbq_x"), "");
  ASSERT_FALSE(set.Parse());

  // Lookup is exact and folds nothing itself. The two spellings that work are the upper-case Env
  // and the lower-case Flag made from the key.
  ASSERT_NE(set.Get("TBQ_MIXED"), nullptr);
  EXPECT_EQ(set.Get("TBQ_MIXED"), set.Get("tbq_mixed"));
  EXPECT_EQ(set.Get("Tbq_Mixed"), nullptr);  // not even the key it was appended with
  EXPECT_EQ(set.GetString(""), "empty key");
  EXPECT_EQ(set.GetString("TBQ_X"), "x");
  EXPECT_EQ(set.GetString("tbq_x"), "x");
  EXPECT_EQ(set.Get("nothing"), nullptr);
  EXPECT_EQ(set.GetString("nothing"), "");
  EXPECT_FALSE(set.GetBool("nothing"));
}

// The arguments are settled at different levels: tbq_a has all three sources and ends at the
// flag's 30, tbq_b has no flag and ends at the variable's 21, and tbq_c has neither and keeps 12.
TEST_F(ArgSetTest, CommandLineOverEnvironmentOverDefaults) {
  Env("TBQ_A", "20");
  Env("TBQ_B", "21");
  Env("TBQ_ON", "true");
  Env("TBQ_C", std::nullopt);
  // Covers both ways of giving a value, as the next word and after an equals sign.
  CommandLine({"prog", "-tbq_a", "30", "-tbq_name=flag"});
  ArgSet set = NewArgSet();
  set.Append(INT, "tbq_a", "", "10");
  set.Append(INT, "tbq_b", "", "11");
  set.Append(INT, "tbq_c", "", std::int64_t{12});
  set.Append(STRING, "tbq_name", "", "default");
  set.Append(BOOL, "tbq_on", "", false);
  set.Append(DURATION, "tbq_wait", "", "1m30s");
  set.Append(FLOAT, "tbq_ratio", "", 0.1f);
  ASSERT_FALSE(set.Parse());
  EXPECT_EQ(Show(set.Get("tbq_a")->Value), "int64 30");
  EXPECT_EQ(Show(set.Get("tbq_b")->Value), "int64 21");
  EXPECT_EQ(Show(set.Get("tbq_c")->Value), "int64 12");
  EXPECT_EQ(set.GetString("tbq_name"), "flag");
  EXPECT_TRUE(set.GetBool("TBQ_ON"));
  EXPECT_EQ(Show(set.Get("tbq_wait")->Value), "duration 1m30s");
  EXPECT_EQ(Show(set.Get("tbq_ratio")->Value), "float32 0.1");
  // The flag stage keeps the flag's storage in Default, holding the widened float.
  EXPECT_EQ(Show(set.Get("tbq_ratio")->Default), "*flag &0.10000000149011612");
  // The default prints as a reference to the flag's cell, so it shows 30 and no longer the
  // declared 10.
  EXPECT_EQ(set.Get("tbq_a")->String(), "[int64 $TBQ_A/-tbq_a, 30 from &30, help ]");
}

// The same empty variable replaces a text default with empty text but is an error for an integer,
// since no number can be read from it.
TEST_F(ArgSetTest, EmptyVariableIsPresent) {
  Env("TBQ_S", "");
  ArgSet strings = NewArgSet();
  strings.Append(STRING, "tbq_s", "", "default");
  ASSERT_FALSE(strings.Parse());
  EXPECT_EQ(Show(strings.Get("tbq_s")->Value), "string ");

  ArgSet ints = NewArgSet();
  ints.Append(INT, "tbq_s", "", "1");
  EXPECT_EQ(ints.Parse().Text(), "parsing \"\": invalid syntax");
}

TEST_F(ArgSetTest, CommandLineReadsBasePrefixesTheEnvironmentDoesNot) {
  CommandLine({"prog", "-tbq_n", "0x1F"});
  ArgSet flags = NewArgSet();
  flags.Append(INT, "tbq_n", "", "0");
  ASSERT_FALSE(flags.Parse());
  // The prefix selects base 16, so 0x1F is 1 * 16 + 15 = 31.
  EXPECT_EQ(Show(flags.Get("tbq_n")->Value), "int64 31");

  CommandLine({"prog"});
  Env("TBQ_N", "0x1F");
  ArgSet env = NewArgSet();
  env.Append(INT, "tbq_n", "", "0");
  EXPECT_EQ(env.Parse().Text(), "parsing \"0x1F\": invalid syntax");
}

TEST_F(ArgSetTest, TimeKeepsOnlyItsDateThroughTheCommandLine) {
  // Puts the process three hours east of UTC. The default, 23:30 at -0200, is 01:30 on the 26th in
  // UTC and 04:30 on the 26th locally, so a result of the 25th proves that neither of those zones
  // was used for the date.
  ScopedEnv tz("TZ", "XST-3");
  ArgSet set = NewArgSet();
  set.Append(TIME, "tbq_when", "", "2019-12-25 23:30:00 -0200 BRST");
  ASSERT_FALSE(set.Parse());
  // The date in the value's own zone, read back as midnight UTC.
  EXPECT_EQ(Show(set.Get("tbq_when")->Value), "time 2019-12-25 00:00:00 +0000 UTC");
  EXPECT_EQ(Show(set.Get("tbq_when")->Default), "*flag &2019-12-25");
}

// The flag parser accepts "abc" because a time is plain text to it; the refusal comes later, while
// cells are copied back in order. By then tbq_n has its 5, tbq_when holds the raw text, and tbq_m
// has not been reached and keeps the value of the earlier stages.
TEST_F(ArgSetTest, TimeFromTheCommandLineThatSetRefusesStaysText) {
  CommandLine({"prog", "-tbq_when", "abc", "-tbq_n", "5"});
  ArgSet set = NewArgSet();
  set.Append(INT, "tbq_n", "", "1");
  set.Append(TIME, "tbq_when", "", "2019-12-25");
  set.Append(INT, "tbq_m", "", "1");
  EXPECT_EQ(set.Parse().Text(), R"(parsing time "abc" as "hh:mm": cannot parse "abc" as "hh")");
  EXPECT_EQ(Show(set.Get("tbq_n")->Value), "int64 5");
  EXPECT_EQ(Show(set.Get("tbq_when")->Value), "string abc");
  EXPECT_EQ(Show(set.Get("tbq_m")->Value), "int64 1");
}

TEST_F(ArgSetTest, FailedParseLeavesTheSetParsedAndIsNotRepeated) {
  Env("TBQ_B", "x");
  ArgSet set = NewArgSet();
  set.Append(STRING, "tbq_a", "", "a");
  set.Append(INT, "tbq_b", "", "1");
  set.Append(INT, "tbq_c", "", "2");
  set.Append(STRING, "tbq_d", "", "d");
  // Set after the arguments were appended, yet still seen, because variables are read during Parse
  // and not at Append.
  Env("TBQ_A", "from env");
  Env("TBQ_D", "from env");
  EXPECT_EQ(set.Parse().Text(), "parsing \"x\": invalid syntax");
  EXPECT_EQ(set.GetString("tbq_a"), "from env");        // before the failing one: new value
  EXPECT_EQ(Show(set.Get("tbq_b")->Value), "int64 1");  // the failing one: unchanged
  EXPECT_EQ(set.GetString("tbq_d"), "d");               // after it: the defaults stage's value
  // Succeeds although TBQ_B is still "x": the second call returns before any stage runs.
  EXPECT_FALSE(set.Parse());
  EXPECT_EQ(set.GetString("tbq_d"), "d");
}

// An integer default is not turned into text for a STRING argument. The stage stops at p, so the
// unknown type of q goes unreported until the second set, where q stands alone.
TEST_F(ArgSetTest, DefaultOfTheWrongKindFailsTheDefaultsStage) {
  ArgSet set = NewArgSet();
  set.Append(STRING, "p", "", std::int64_t{8100});
  set.Append(static_cast<Type>(6), "q", "", "x");
  EXPECT_EQ(set.Parse().Text(), "incompatible set of type int64 for arg $P/-p type string");
  EXPECT_EQ(Show(set.Get("p")->Value), "int64 8100");
  EXPECT_EQ(Show(set.Get("p")->Default), "int64 8100");

  ArgSet unknown = NewArgSet();
  unknown.Append(static_cast<Type>(6), "q", "", "x");
  EXPECT_EQ(unknown.Parse().Text(), "incompatible set of type string for arg $Q/-q type <nil>");
}

TEST_F(ArgSetTest, SecondParseReadsNothingAgain) {
  CommandLine({"prog", "-tbq_a", "first"});
  ArgSet set = NewArgSet();
  set.Append(STRING, "tbq_a", "", "default");
  ASSERT_FALSE(set.Parse());
  // Both the command line and the environment change between the calls, so a repeated stage of
  // either kind would show in the value.
  CommandLine({"prog", "-tbq_a", "second"});
  Env("TBQ_A", "env");
  EXPECT_FALSE(set.Parse());
  EXPECT_EQ(set.GetString("tbq_a"), "first");
}

// The second Parse returns at once, so the default is stored but never converted: it stays the
// text "1m30s" and does not become a duration.
TEST_F(ArgSetTest, ArgumentAppendedAfterParseIsNeverResolved) {
  ArgSet set = NewArgSet();
  ASSERT_FALSE(set.Parse());
  set.Append(DURATION, "tbq_late", "", "1m30s");
  ASSERT_FALSE(set.Parse());
  ASSERT_NE(set.Get("tbq_late"), nullptr);
  EXPECT_EQ(Show(set.Get("tbq_late")->Value), "string 1m30s");
}

TEST_F(ArgSetTest, CommandLineFailures) {
  struct Case {
    std::vector<std::string> words;
    const char* want;  // empty: success
  };
  // Parsing ends at the first word that is not a flag and at "--", so the undefined -x after
  // either of them is no error. Flag names are case-sensitive, which makes -P unknown although -p
  // exists.
  const Case cases[] = {
      {{"prog", "-x"}, "flag provided but not defined: -x"},
      {{"prog", "-p"}, "flag needs an argument: -p"},
      {{"prog", "-h"}, "flag: help requested"},
      {{"prog", "--help"}, "flag: help requested"},
      {{"prog", "-d", "/srv", "rest", "-x"}, ""},
      {{"prog", "--", "-x"}, ""},
      {{"prog", "-P", "1"}, "flag provided but not defined: -P"},
  };
  for (const auto& c : cases) {
    CommandLine(c.words);
    ArgSet set = NewArgSet();
    set.Append(STRING, "p", "port", "8100");
    set.Append(STRING, "d", "root", "./public");
    EXPECT_EQ(set.Parse().Text(), c.want) << c.words[1];
    // No row gives p a value, so the default must survive the failures as well as the successes.
    EXPECT_EQ(set.GetString("p"), "8100") << c.words[1];
  }

  // A set without arguments still parses the command line, so unknown flags and help requests are
  // reported there too.
  CommandLine({"prog", "-x"});
  ArgSet empty = NewArgSet();
  EXPECT_EQ(empty.Parse().Text(), "flag provided but not defined: -x");
  CommandLine({"prog", "-h"});
  ArgSet help = NewArgSet();
  EXPECT_EQ(help.Parse().Text(), "flag: help requested");
}

// Both keys give the flag tbq_k, so defining the second one fails before any word is parsed. The
// values are still those of the earlier stages.
TEST_F(ArgSetTest, KeysFoldingToOneFlagAreRefused) {
  ArgSet set = NewArgSet();
  set.Append(STRING, "Tbq_k", "", "first");
  set.Append(STRING, "tbq_K", "", "second");
  EXPECT_EQ(set.Parse().Text(), "flag redefined: tbq_k");
  // The set still answers: "TBQ_K" is the first one's Env and the second one's
  // key; the first wins, as it does for the Flag.
  EXPECT_EQ(set.GetString("TBQ_K"), "first");
  EXPECT_EQ(set.GetString("tbq_k"), "first");
  // Finds nothing: the stored names are TBQ_K and tbq_k, and the key as it was appended matches
  // neither.
  EXPECT_EQ(set.GetString("tbq_K"), "");
}

TEST_F(ArgSetTest, ProcessWithoutCommandLineWords) {
  // An empty list counts as handed over, so the process's real words are not read instead.
  CommandLine({});
  ArgSet set = NewArgSet();
  set.Append(STRING, "tbq_a", "", "a");
  EXPECT_FALSE(set.Parse());
  EXPECT_EQ(set.GetString("tbq_a"), "a");
}

TEST_F(ArgSetTest, FailingFileStopsParseBeforeTheEnvironment) {
  Env("TBQ_A", "env");
  ArgSet set = NewArgSet("/nonexistent/tallowbin-args-test.json");
  set.Append(STRING, "tbq_a", "", "default");
  EXPECT_TRUE(set.Parse());
  // The defaults stage had already finished when the file failed, so the value is the default and
  // not "env".
  EXPECT_EQ(set.GetString("tbq_a"), "default");
}

}  // namespace
}  // namespace args
