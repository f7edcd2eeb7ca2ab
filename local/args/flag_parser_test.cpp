/*
 * Runs the flag parser over lists of words and compares the outcome as text: the returned error,
 * the values left in the flag cells and what was printed to a string stream. Most tests share a
 * fixture that registers one flag of each kind, builds it anew for each case and formats the cells
 * into one line. Failed parses are expected to print the error's line followed by the usage
 * listing, while help requests print the listing alone. The listing and the naming rules are also
 * checked on parsers built by hand.
 */
#include "args/flag_parser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "args/value_format.h"

namespace args {
namespace {

// A parser with one flag of every kind and the cells they fill.
struct Fixture {
  // Must stay declared before parser: members are initialised in order of declaration, and the
  // parser holds a reference to this stream.
  std::ostringstream out;
  FlagParser parser{"prog", out};
  FlagCellRef n, s, b, d, f;

  Fixture() {
    // An Error converts to true when it carries a failure, so EXPECT_FALSE here means that the
    // flag was registered.
    EXPECT_FALSE(parser.Define(FlagKind::Int, "n", "a number", std::int64_t{7}, n));
    EXPECT_FALSE(parser.Define(FlagKind::String, "s", "a text", "dflt", s));
    EXPECT_FALSE(parser.Define(FlagKind::Bool, "b", "a switch", false, b));
    EXPECT_FALSE(
        parser.Define(FlagKind::Duration, "d", "a wait", Duration(std::chrono::seconds(1)), d));
    EXPECT_FALSE(parser.Define(FlagKind::Float, "f", "a ratio", 0.5, f));
  }
  // Joins the cells in the order n, s, b, d, f. Untouched defaults read "7 dflt false 1s 0.5", and
  // an empty text shows as two spaces in a row.
  std::string Cells() const {
    return FormatValue(n.cell->value) + " " + FormatValue(s.cell->value) + " " +
           FormatValue(b.cell->value) + " " + FormatValue(d.cell->value) + " " +
           FormatValue(f.cell->value);
  }
};

TEST(FlagParser, Syntax) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* cells;
  };
  // The value is split off at the first "=", so "--s=a=b" gives "a=b". In "-s -n -n -5" the first
  // -n is the text for s, and only the second is a flag, taking -5. A boolean never takes the next
  // word, so in "-b x -n 3" the x ends parsing and n stays 7. 0x1F is 31, and 0x1p4 is 1 * 2^4 =
  // 16.
  const Case cases[] = {
      {"nothing", {}, "7 dflt false 1s 0.5"},
      {"one dash and two", {"-n", "1", "--s", "x"}, "1 x false 1s 0.5"},
      {"attached values", {"-n=2", "--s=a=b", "-d=2m", "-f=1e3"}, "2 a=b false 2m0s 1000"},
      {"empty attached value", {"-s="}, "7  false 1s 0.5"},
      {"next word whatever it looks like", {"-s", "-n", "-n", "-5"}, "-5 -n false 1s 0.5"},
      {"bool alone is true", {"-b", "x", "-n", "3"}, "7 dflt true 1s 0.5"},
      {"bool attached", {"-b=true", "-b=F"}, "7 dflt false 1s 0.5"},
      {"last value wins", {"-n", "1", "-n", "2"}, "2 dflt false 1s 0.5"},
      {"stops at a non-flag", {"-n", "1", "word", "-n", "2"}, "1 dflt false 1s 0.5"},
      {"stops at a lone dash", {"-", "-n", "2"}, "7 dflt false 1s 0.5"},
      {"stops after --", {"--", "-n", "2"}, "7 dflt false 1s 0.5"},
      {"int prefixes", {"-n", "0x1F"}, "31 dflt false 1s 0.5"},
      {"int underscores", {"-n=1_000"}, "1000 dflt false 1s 0.5"},
      {"float words", {"-f", "-INF"}, "7 dflt false 1s -Inf"},
      {"hex float", {"-f", "0x1p4"}, "7 dflt false 1s 16"},
  };
  for (const auto& c : cases) {
    // Parsing writes into the cells, so a shared fixture would carry one case's values into the
    // next.
    Fixture fx;
    base::Error err = fx.parser.Parse(c.words);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(fx.Cells(), c.cells) << c.name;
    // A successful parse must print nothing.
    EXPECT_EQ(fx.out.str(), "") << c.name;
  }
}

// Entries come sorted by name (b, d, f, n, s), not in the order the fixture registers them (n, s,
// b, d, f). The false default of -b is left out.
constexpr const char* fixtureUsage =
    "Usage of prog:\n"
    "  -b\ta switch\n"
    "  -d duration\n"
    "    \ta wait (default 1s)\n"
    "  -f float\n"
    "    \ta ratio (default 0.5)\n"
    "  -n int\n"
    "    \ta number (default 7)\n"
    "  -s string\n"
    "    \ta text (default \"dflt\")\n";

TEST(FlagParser, FailuresPrintTheirLineAndTheUsage) {
  struct Case {
    std::vector<std::string> words;
    const char* want;
  };
  // The message names an unknown flag with a single dash and without its value, so "--x=1" is
  // reported as -x. Names are case-sensitive: -N is not -n. 9223372036854775808 is 2^63, one more
  // than an int64 holds, hence "out of range" and not "parse error". A duration without a unit,
  // such as 90, is refused, and the refused text is quoted with escapes, so a tab appears as \t.
  const Case cases[] = {
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-N"}, "flag provided but not defined: -N"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "1", "--s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-f", "1e400"}, "invalid value \"1e400\" for flag -f: value out of range"},
      {{"-f", "x"}, "invalid value \"x\" for flag -f: parse error"},
      {{"-d", "1x"}, "invalid value \"1x\" for flag -d: parse error"},
      {{"-d", "90"}, "invalid value \"90\" for flag -d: parse error"},
      {{"-d=\t"}, "invalid value \"\\t\" for flag -d: parse error"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    base::Error err = fx.parser.Parse(c.words);
    EXPECT_EQ(err.Text(), c.want);
    // The order matters: the error's line comes first, then the full listing.
    EXPECT_EQ(fx.out.str(), std::string(c.want) + "\n" + fixtureUsage) << c.want;
  }
}

TEST(FlagParser, HelpNamesAskForHelpUnlessDefined) {
  // A value attached to the help name, as in "-h=1", makes no difference. The words "-n 1" that
  // follow are not applied, which is why the cells still hold their defaults.
  for (const char* word : {"-h", "--h", "-help", "--help", "-h=1"}) {
    Fixture fx;
    base::Error err = fx.parser.Parse({word, "-n", "1"});
    EXPECT_EQ(err.Text(), HelpRequestedText) << word;
    // Unlike other failures, a help request does not print its own error text, only the listing.
    EXPECT_EQ(fx.out.str(), fixtureUsage) << word;
    EXPECT_EQ(fx.Cells(), "7 dflt false 1s 0.5") << word;
  }
  std::ostringstream out;
  FlagParser parser("prog", out);
  FlagCellRef h;
  // Once h is registered, -h is an ordinary switch, yet -help still asks for help because each of
  // the two names is looked up separately.
  ASSERT_FALSE(parser.Define(FlagKind::Bool, "h", "hide", false, h));
  EXPECT_FALSE(parser.Parse({"-h"}));
  EXPECT_EQ(FormatValue(h.cell->value), "true");
  EXPECT_EQ(parser.Parse({"-help"}).Text(), HelpRequestedText);
}

TEST(FlagParser, UsageListing) {
  std::ostringstream out;
  FlagParser parser("", out);
  FlagCellRef cell;
  // Overwrites the same cell reference each time, since this test looks only at the listing and
  // not at stored values.
  auto define = [&](FlagKind kind, const char* name, const char* usage, Value def) {
    EXPECT_FALSE(parser.Define(kind, name, usage, std::move(def), cell)) << name;
  };
  // A zero default of any kind (0, "", false, 0s, 0.0) gets no "(default ...)" note, while -3 and
  // true do.
  define(FlagKind::Int, "zero", "no default shown", std::int64_t{0});
  define(FlagKind::Int, "neg", "negative", std::int64_t{-3});
  define(FlagKind::String, "empty", "no default", "");
  define(FlagKind::String, "q", "quoted", "a \"b\"\n");
  define(FlagKind::Bool, "v", "one letter bool", false);
  define(FlagKind::Bool, "on", "true shown", true);
  // A backquoted word in the usage text replaces the kind's name after the flag and loses its
  // quotes. That value name also moves the text to a second line, although a one-letter boolean
  // without one, like v, stays on a single line.
  define(FlagKind::Bool, "x", "a `name` for a bool", false);
  define(FlagKind::Duration, "d0", "zero duration", Duration(0));
  define(FlagKind::Duration, "d1", "half a second", Duration(std::chrono::milliseconds(500)));
  define(FlagKind::Float, "f0", "zero float", 0.0);
  define(FlagKind::Float, "f1", "a million", 1e6);
  // 0.1f is not exactly 0.1, so widening it to double brings out the extra digits:
  // 0.10000000149011612.
  define(FlagKind::Float, "f2", "float32 0.1 widened", static_cast<double>(0.1f));
  define(FlagKind::String, "multi", "first line\nsecond line", "");
  // Only the first backquoted word is taken as the value name, so `serve` keeps its quotes in the
  // output.
  define(FlagKind::String, "path", "the `dir` to `serve`", "./public");
  // Sorting goes by bytes: "U" (0x55) precedes the lowercase letters, and the UTF-8 name below
  // starts with 0xC3, which follows all of ASCII.
  define(FlagKind::String, "Upper", "sorts first", "");
  define(FlagKind::String, "\xc3\xa9", "sorts last", "");
  parser.PrintUsage();
  // An empty program name gives the heading "Usage:" without "of".
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -Upper string\n"
            "    \tsorts first\n"
            "  -d0 duration\n"
            "    \tzero duration\n"
            "  -d1 duration\n"
            "    \thalf a second (default 500ms)\n"
            "  -empty string\n"
            "    \tno default\n"
            "  -f0 float\n"
            "    \tzero float\n"
            "  -f1 float\n"
            "    \ta million (default 1e+06)\n"
            "  -f2 float\n"
            "    \tfloat32 0.1 widened (default 0.10000000149011612)\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -neg int\n"
            "    \tnegative (default -3)\n"
            "  -on\n"
            "    \ttrue shown (default true)\n"
            "  -path dir\n"
            "    \tthe dir to `serve` (default \"./public\")\n"
            "  -q string\n"
            "    \tquoted (default \"a \\\"b\\\"\\n\")\n"
            "  -v\tone letter bool\n"
            "  -x name\n"
            "    \ta name for a bool\n"
            "  -zero int\n"
            "    \tno default shown\n"
            "  -\xc3\xa9 string\n"
            "    \tsorts last\n");
}

TEST(FlagParser, RefusesNamesItCannotRegister) {
  FlagParser parser("prog", std::cerr);
  FlagCellRef cell;
  ASSERT_FALSE(parser.Define(FlagKind::Int, "x", "", std::int64_t{0}, cell));
  // The name alone decides a clash; registering x as another kind is refused too.
  EXPECT_EQ(parser.Define(FlagKind::String, "x", "", "", cell).Text(), "flag redefined: x");
  EXPECT_EQ(parser.Define(FlagKind::String, "-y", "", "", cell).Text(),
            "flag \"-y\" begins with -");
  EXPECT_EQ(parser.Define(FlagKind::String, "a=b", "", "", cell).Text(), "flag \"a=b\" contains =");
  // The empty name is accepted, and the result carries no text.
  EXPECT_TRUE(parser.Define(FlagKind::String, "", "", "", cell).Text().empty());
}

TEST(FlagParser, WithoutFlagsEveryFlagIsUnknownAndHelpStillWorks) {
  std::ostringstream out;
  FlagParser parser("prog", out);
  EXPECT_EQ(parser.Parse({"-p", "1"}).Text(), "flag provided but not defined: -p");
  EXPECT_EQ(out.str(), "flag provided but not defined: -p\nUsage of prog:\n");
  // Empties the captured text so that the next check sees only what the help request prints.
  out.str("");
  EXPECT_EQ(parser.Parse({"-h"}).Text(), HelpRequestedText);
  EXPECT_EQ(out.str(), "Usage of prog:\n");
  // Parsing ends at "word", so the unregistered -p behind it is never looked up and the result is
  // a success.
  EXPECT_FALSE(parser.Parse({"word", "-p"}));
}

}  // namespace
}  // namespace args
