/*
 * Tests how an Arg is built, set, printed and read. Most of the work is in a table of Set
 * conversions, run by RunSetCases, which compares the kind and text of the stored value or the
 * exact error. Times get their own test, because they depend on the clock and the zone. Since Show
 * includes the kind, a default still held as text is told apart from the converted value.
 */
#include "args/arg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "args/civil_time.h"
#include "args/scoped_env_test_util.h"
#include "args/value_format.h"

namespace args {
namespace {

// A value as kind and text, which tells every stored result apart.
std::string Show(const Value& v) { return std::string(KindName(v)) + " " + FormatValue(v); }

TEST(TypeString, NamesTheKindOrAbsent) {
  EXPECT_EQ(String(INT), "int64");
  EXPECT_EQ(String(STRING), "string");
  EXPECT_EQ(String(BOOL), "bool");
  EXPECT_EQ(String(DURATION), "duration");
  EXPECT_EQ(String(TIME), "time");
  EXPECT_EQ(String(FLOAT), "float32");
  // Numbers above and below the enumerators must give the absent name, not read past a list of
  // names.
  EXPECT_EQ(String(static_cast<Type>(6)), AbsentName);
  EXPECT_EQ(String(static_cast<Type>(-1)), AbsentName);
  const Type& ref = FLOAT;
  EXPECT_EQ(String(ref), "float32");
}

TEST(NewArg, FoldsTheKeyAndKeepsTheDefaultUnconverted) {
  // The type is INT but the default is text, and both Default and Value must still be text
  // afterwards: conversion waits for Set.
  auto arg = NewArg(INT, "Port", "the port", "8100");
  EXPECT_EQ(arg->Env, "PORT");
  EXPECT_EQ(arg->Flag, "port");
  EXPECT_EQ(arg->Help, "the port");
  EXPECT_EQ(Show(arg->Default), "string 8100");
  EXPECT_EQ(Show(arg->Value), "string 8100");
  EXPECT_EQ(arg->ArgType, INT);

  // Folding must work on whole characters: é, bytes C3 A9, becomes É, C3 89. The literals are
  // split after \x9f because the e that follows is a hex digit and would be read as part of the
  // escape.
  auto unicode = NewArg(STRING,
                        "Stra\xc3\x9f"
                        "e_\xc3\xa9t\xc3\xa9",
                        "", Value());
  EXPECT_EQ(unicode->Env,
            "STRA\xc3\x9f"
            "E_\xc3\x89T\xc3\x89");  // ß has no one-letter upper case
  EXPECT_EQ(unicode->Flag,
            "stra\xc3\x9f"
            "e_\xc3\xa9t\xc3\xa9");
  EXPECT_TRUE(unicode->Value.IsAbsent());
}

// One call of Set and its outcome. The C++ type of the literal given for in picks the kind: 3.0 is
// a float64, 1.0f a float32, and integers are written as std::int64_t or std::uint64_t to fix
// theirs.
struct SetCase {
  const char* name;
  Type type;
  Value in;
  const char* want;  // kind and text of the stored value, or the error's text
  bool ok;
};

void RunSetCases(const std::vector<SetCase>& cases) {
  for (const auto& c : cases) {
    // The key "p" is what puts $P/-p into the expected error texts.
    auto arg = NewArg(c.type, "p", "", Value());
    // Written directly, not through Set, to leave a mark that no case expects as its result. If it
    // is still there after a failure, Set did not touch Value.
    arg->Value = "before";
    base::Error err = arg->Set(c.in);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(Show(arg->Value), c.want) << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
      EXPECT_EQ(Show(arg->Value), "string before") << c.name << ": value changed on failure";
    }
    // Checked after success and failure alike, since Set may change Value but not Default.
    EXPECT_TRUE(arg->Default.IsAbsent()) << c.name << ": Set changed Default";
  }
}

TEST(ArgSetValue, ConvertsOrRefusesByTypeAndKind) {
  const double inf = std::numeric_limits<double>::infinity();
  // Several rows sit on an edge. -2^63 fits in int64 and 2^63 does not. 16777217 is 2^24 + 1, one
  // more than a float32's 24 bits can hold, so it is stored as 16777216. A float64 of 1e300
  // becomes infinity, yet the text "1e39" is refused. The rows with type 6 show that an unknown
  // type takes nothing, whatever the kind of the value.
  RunSetCases({
      {"int from int", INT, std::int64_t{42}, "int64 42", true},
      {"int from whole float", INT, 3.0, "int64 3", true},
      {"int from negative whole float", INT, -2.0, "int64 -2", true},
      {"int from -2^63", INT, -9223372036854775808.0, "int64 -9223372036854775808", true},
      {"int from fractional float", INT, 3.5,
       "incompatible set of type float64 for arg $P/-p type int64", false},
      {"int from 2^63", INT, 9223372036854775808.0,
       "incompatible set of type float64 for arg $P/-p type int64", false},
      {"int from nan", INT, std::nan(""),
       "incompatible set of type float64 for arg $P/-p type int64", false},
      {"int from inf", INT, inf, "incompatible set of type float64 for arg $P/-p type int64",
       false},
      {"int from signed text", INT, "+7", "int64 7", true},
      {"int from negative text", INT, "-12", "int64 -12", true},
      {"int from fraction text", INT, "4.2", "parsing \"4.2\": invalid syntax", false},
      {"int from text with blank", INT, " 42", "parsing \" 42\": invalid syntax", false},
      {"int from empty text", INT, "", "parsing \"\": invalid syntax", false},
      {"int from hex text", INT, "0x1F", "parsing \"0x1F\": invalid syntax", false},
      {"int from huge text", INT, "99999999999999999999",
       "parsing \"99999999999999999999\": value out of range", false},
      {"int from float32", INT, 1.0f, "incompatible set of type float32 for arg $P/-p type int64",
       false},
      {"int from bool", INT, true, "incompatible set of type bool for arg $P/-p type int64", false},
      {"int from uint64", INT, std::uint64_t{1},
       "incompatible set of type uint64 for arg $P/-p type int64", false},
      {"int from absent", INT, Value(), "incompatible set of type <nil> for arg $P/-p type int64",
       false},
      {"string from text", STRING, "x y", "string x y", true},
      {"string from empty text", STRING, "", "string ", true},
      {"string from int", STRING, std::int64_t{5},
       "incompatible set of type int64 for arg $P/-p type string", false},
      {"string from list", STRING, List{},
       "incompatible set of type list for arg $P/-p type string", false},
      {"bool from bool", BOOL, false, "bool false", true},
      {"bool from T", BOOL, "T", "bool true", true},
      {"bool from False", BOOL, "False", "bool false", true},
      {"bool from 1", BOOL, "1", "bool true", true},
      {"bool from tRUE", BOOL, "tRUE", "parsing \"tRUE\": invalid syntax", false},
      {"bool from yes", BOOL, "yes", "parsing \"yes\": invalid syntax", false},
      {"bool from int", BOOL, std::int64_t{1},
       "incompatible set of type int64 for arg $P/-p type bool", false},
      {"duration from duration", DURATION, Duration(std::chrono::seconds(2)), "duration 2s", true},
      {"duration from text", DURATION, "1h30m", "duration 1h30m0s", true},
      {"duration from bad text", DURATION, "1x", "time: unknown unit \"x\" in duration \"1x\"",
       false},
      {"duration from int", DURATION, std::int64_t{90},
       "incompatible set of type int64 for arg $P/-p type duration", false},
      {"duration from float", DURATION, 1.5,
       "incompatible set of type float64 for arg $P/-p type duration", false},
      {"time from bad text", TIME, "abc",
       R"(parsing time "abc" as "hh:mm": cannot parse "abc" as "hh")", false},
      {"time from int", TIME, std::int64_t{1},
       "incompatible set of type int64 for arg $P/-p type time", false},
      {"float from float32", FLOAT, 0.25f, "float32 0.25", true},
      {"float from float64", FLOAT, 0.1, "float32 0.1", true},
      {"float from huge float64", FLOAT, 1e300, "float32 +Inf", true},
      {"float from int", FLOAT, std::int64_t{16777217}, "float32 1.6777216e+07", true},
      {"float from text", FLOAT, "0.1", "float32 0.1", true},
      {"float from integer text", FLOAT, "-3", "float32 -3", true},
      {"float from hex text", FLOAT, "0x1p-2", "float32 0.25", true},
      {"float from text beyond single", FLOAT, "1e39", "parsing \"1e39\": invalid syntax", false},
      {"float from bad text", FLOAT, "x", "parsing \"x\": invalid syntax", false},
      {"float from bool", FLOAT, true, "incompatible set of type bool for arg $P/-p type float32",
       false},
      {"float from uint64", FLOAT, std::uint64_t{1},
       "incompatible set of type uint64 for arg $P/-p type float32", false},
      {"type 6 from text", static_cast<Type>(6), "x",
       "incompatible set of type string for arg $P/-p type <nil>", false},
      {"type 6 from int", static_cast<Type>(6), std::int64_t{1},
       "incompatible set of type int64 for arg $P/-p type <nil>", false},
  });
}

TEST(ArgSetValue, TimeFromTimeDurationAndText) {
  // In TZ the sign counts westward, so XST-3 is three hours ahead of UTC. With the local zone away
  // from UTC, the next check shows that a date without a zone is read as midnight UTC, not local
  // midnight.
  ScopedEnv tz("TZ", "XST-3");
  auto arg = NewArg(TIME, "when", "", Value());
  ASSERT_FALSE(arg->Set("2019/12/25"));
  EXPECT_EQ(Show(arg->Value), "time 2019-12-25 00:00:00 +0000 UTC");

  Time fixed = arg->GetTime();
  // Changes the zone and not the instant: 3600 seconds east turns 00:00 UTC into 01:00 +0100. Set
  // must keep the zone it is given.
  fixed.zone = Zone{Zone::Kind::Fixed, 3600, "CET"};
  ASSERT_FALSE(arg->Set(fixed));
  EXPECT_EQ(Show(arg->Value), "time 2019-12-25 01:00:00 +0100 CET");

  // Set reads the clock itself, so the exact result is unknown. Readings just before and after it
  // bound the result: it must lie between before + 1h and after + 1h.
  Time before = Now();
  ASSERT_FALSE(arg->Set(Duration(std::chrono::hours(1))));
  Time after = Now();
  // GetTime would give a zero Time for another kind, so the kind is settled before the bounds are
  // compared.
  ASSERT_TRUE(arg->Value.Is<Time>());
  EXPECT_GE(arg->GetTime().instant, before.instant + std::chrono::hours(1));
  EXPECT_LE(arg->GetTime().instant, after.instant + std::chrono::hours(1));
  EXPECT_EQ(arg->GetTime().zone.kind, Zone::Kind::Local);
}

TEST(ArgString, ShowsTypeNamesValueDefaultAndHelp) {
  auto arg = NewArg(DURATION, "Wait", "how long", "90m");
  EXPECT_EQ(arg->String(), "[duration $WAIT/-wait, 90m from 90m, help how long]");
  // Feeding the default back through Set converts it: the text "90m" becomes a duration, printed
  // as 1h30m0s, while Default stays the text as written.
  ASSERT_FALSE(arg->Set(arg->Default));
  EXPECT_EQ(arg->String(), "[duration $WAIT/-wait, 1h30m0s from 90m, help how long]");

  // An unknown type, absent values and an empty help text must all print without failing; the
  // blank before the bracket is what follows "help" when there is no text.
  auto absent = NewArg(static_cast<Type>(9), "x", "", Value());
  EXPECT_EQ(absent->String(), "[<nil> $X/-x, <nil> from <nil>, help ]");
}

TEST(ArgAccessors, GiveTheValueOnlyForTheirOwnType) {
  auto s = NewArg(STRING, "s", "", "text");
  EXPECT_EQ(s->GetString(), "text");  // the default is already text
  // Type and kind disagree here: the arg is a STRING but holds an int64, so the accessor gives the
  // empty text and does not format the number.
  auto stillInt = NewArg(STRING, "s", "", std::int64_t{1});
  EXPECT_EQ(stillInt->GetString(), "");
  // The opposite mismatch: an INT still holding the text "5". GetString refuses it for the type
  // and GetInt for the kind; after Set has converted it, GetInt gives 5.
  auto i = NewArg(INT, "i", "", "5");
  EXPECT_EQ(i->GetString(), "");
  EXPECT_EQ(i->GetInt(), 0);
  ASSERT_FALSE(i->Set("5"));
  EXPECT_EQ(i->GetInt(), 5);
  EXPECT_EQ(i->GetString(), "");
  EXPECT_FALSE(i->GetBool());
  // This default is already a bool, so GetBool works without a Set.
  auto b = NewArg(BOOL, "b", "", true);
  EXPECT_TRUE(b->GetBool());
  EXPECT_EQ(b->GetInt(), 0);
  // The zero Time has an instant at its clock's epoch, hence a count of 0.
  EXPECT_EQ(b->GetTime().instant.time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace args
