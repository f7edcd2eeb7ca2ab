/*
 * Pins which typed value DecodeYAML gives for a piece of YAML text, and which documents it
 * refuses. Scalars and small collections go through decodeOne, which makes the text the value of
 * one key and renders the result with DecodedText as kind and value, such as "int64 15", so that a
 * wrong type fails as plainly as a wrong number. Tests about keys, whole documents, aliases and
 * errors call DecodeYAML themselves and look at the map or the error text. The last two feed short
 * documents that would expand to endless, huge or very deep values.
 */
#include "args/yaml_reader.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/yaml.h>

#include "args/decoded_value_text_test_util.h"

namespace args {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

// The text follows "v: " directly, so block scalars and block collections must bring their own
// line breaks and an indent deeper than v. An error or a wrong number of entries comes back as
// text too, which lets a table row fail with a readable difference instead of reading entries[0]
// of an empty map.
std::string decodeOne(const std::string& yaml) {
  Map m;
  auto err = DecodeYAML("v: " + yaml + "\n", m);
  if (err) return "error " + err.Text();
  if (m.entries.size() != 1) return "entries " + std::to_string(m.entries.size());
  return DecodedText(m.entries[0].second);
}

void expectAll(const Cases& cases) {
  for (const auto& [yaml, want] : cases) EXPECT_EQ(decodeOne(yaml), want) << "v: " << yaml;
}

// A bare no or on is therefore a boolean; to stay text it needs quotes, as 'on' shows in
// QuotedAndBlockScalarsAreText.
TEST(DecodeYAML, Booleans) {
  for (std::string w : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    EXPECT_EQ(decodeOne(w), "bool true") << w;
  }
  for (std::string w :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    EXPECT_EQ(decodeOne(w), "bool false") << w;
  }
  // Mixed case is no boolean word.
  expectAll(
      {{"yEs", "string yEs"}, {"tRUE", "string tRUE"}, {"oN", "string oN"}, {"t", "string t"}});
}

// The empty row decodes "v: " with nothing after it: the entry must still be there with a null
// value, as decodeOne reports any count but one.
TEST(DecodeYAML, Nulls) {
  expectAll({{"~", "<nil>"},
             {"null", "<nil>"},
             {"Null", "<nil>"},
             {"NULL", "<nil>"},
             {"", "<nil>"},
             {"nULL", "string nULL"}});
}

// The limits are where the kind changes: 9223372036854775807 is the last int64, one more needs
// uint64, and 2^64 fits neither and becomes a double. The octal row is 2 * 8^21 and the binary one
// -(2^64), so the same step is checked in other bases. Below the int64 minimum there is no
// unsigned kind to try, and -9223372036854775809 rounds to -2^63 as a double.
TEST(DecodeYAML, Integers) {
  expectAll({
      {"8100", "int64 8100"},
      {"0", "int64 0"},
      {"-0", "int64 0"},
      {"+7", "int64 7"},
      {"-42", "int64 -42"},
      {"1_000", "int64 1000"},
      {"0x1F", "int64 31"},
      {"0x_1F", "int64 31"},  // underscores are dropped before the prefix is read
      {"0X1f", "int64 31"},
      {"-0x1F", "int64 -31"},
      {"0o17", "int64 15"},
      {"017", "int64 15"},
      {"00", "int64 0"},
      {"0b101", "int64 5"},
      {"-0b101", "int64 -5"},
      {"9223372036854775807", "int64 9223372036854775807"},
      {"-9223372036854775808", "int64 -9223372036854775808"},
      {"9223372036854775808", "uint64 9223372036854775808"},
      {"18446744073709551615", "uint64 18446744073709551615"},
      {"0xFFFFFFFFFFFFFFFF", "uint64 18446744073709551615"},
      {"18446744073709551616", "float64 1.8446744073709552e+19"},
      {"-9223372036854775809", "float64 -9.2233720368547758e+18"},
      {"0x10000000000000000", "float64 1.8446744073709552e+19"},
      {"0o2000000000000000000000", "float64 1.8446744073709552e+19"},
      {"-0b1" + std::string(64, '0'), "float64 -1.8446744073709552e+19"},
  });
}

// Exponents out of range are no error: 1e400 becomes infinity and 1e-400 becomes zero.
TEST(DecodeYAML, Floats) {
  expectAll({
      {"2.5", "float64 2.5"},    {".5", "float64 0.5"},
      {"-.5", "float64 -0.5"},   {"+.5e1", "float64 5"},
      {"1.", "float64 1"},       {"1e3", "float64 1000"},
      {"1E-2", "float64 0.01"},  {"1_000.5", "float64 1000.5"},
      {"08", "float64 8"},  // no octal digit 8, but a decimal float
      {"1e400", "float64 inf"},  {"-1e400", "float64 -inf"},
      {"1e-400", "float64 0"},   {".inf", "float64 inf"},
      {".Inf", "float64 inf"},   {"+.INF", "float64 inf"},
      {"-.inf", "float64 -inf"}, {".nan", "float64 nan"},
      {".NaN", "float64 nan"},   {".NAN", "float64 nan"},
  });
}

// Each row is one step from a number, null or boolean. 12:30 must not be read as the base-60
// integer of YAML 1.1, which would be 750, nor 0x1p3 as the hexadecimal float 8. Underscores are
// dropped inside numbers, yet _1 does not start one.
TEST(DecodeYAML, TextThatLooksAlmostLikeOtherKinds) {
  expectAll({
      {"2021-03-04", "string 2021-03-04"},
      {"2021-03-04T10:11:12Z", "string 2021-03-04T10:11:12Z"},
      {"2001-12-14 21:59:43.10 -5", "string 2001-12-14 21:59:43.10 -5"},
      {"12:30", "string 12:30"},
      {"90s", "string 90s"},
      {"0x", "string 0x"},
      {"0b2", "string 0b2"},
      {"0o8", "string 0o8"},
      {"1e", "string 1e"},
      {".", "string ."},
      {"+", "string +"},
      {"-x", "string -x"},
      {"_1", "string _1"},
      {"1.2.3", "string 1.2.3"},
      {"inf", "string inf"},
      {".Nan", "string .Nan"},
      {"+.nan", "string +.nan"},
      {"0x1p3", "string 0x1p3"},
      {"hello world", "string hello world"},
  });
}

// The lone "!" tag forces text just as quotes do, while !!int and !custom leave 12 to be resolved
// like an untagged scalar. "|" keeps the final line feed and ">-" strips it, so the last two rows
// differ there.
TEST(DecodeYAML, QuotedAndBlockScalarsAreText) {
  expectAll({
      {"\"8100\"", "string 8100"},
      {"'on'", "string on"},
      {"\"~\"", "string ~"},
      {"''", "string "},
      {"\"2.5\"", "string 2.5"},
      {"! 8100", "string 8100"},
      {"!!str true", "string true"},
      {"!!int 12", "int64 12"},
      {"!custom 12", "int64 12"},  // unknown tags are not enforced
      {"|\n  on\n", "string on\n"},
      {">-\n  12\n", "string 12"},
  });
}

// Values are resolved but keys keep their text: the key on stays "on" and does not become true,
// and '8100' loses just its quotes.
TEST(DecodeYAML, Collections) {
  expectAll({
      {"[1, on, \"x\", ~]", "[int64 1, bool true, string x, <nil>]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"{a: 1, b: [x]}", "{a: int64 1, b: [string x]}"},
      {"\n  - 1\n  - - 2\n", "[int64 1, [int64 2]]"},
      {"\n  k: 1\n  '8100': 2\n  on: 3\n", "{k: int64 1, 8100: int64 2, on: int64 3}"},
  });
}

// A repeated key keeps its first position but takes the later value, so p stays ahead of q with b.
// Keys differ by case, hence P is an entry of its own, and the nested x shows that the later value
// may be of another kind.
TEST(DecodeYAML, KeepsDocumentOrderAndLaterDuplicate) {
  Map m;
  ASSERT_FALSE(DecodeYAML("p: a\nq: 1\nP: 2\np: b\nn: {x: 1, x: [2]}\n", m));
  EXPECT_EQ(DecodedText(Value(m)), "{p: string b, q: int64 1, P: int64 2, n: {x: [int64 2]}}");
}

// A sequence, a null and a missing key are skipped without an error, and the entry after them
// still arrives.
TEST(DecodeYAML, EntriesWithKeysThatNameNothingAreDropped) {
  Map m;
  ASSERT_FALSE(DecodeYAML("? [a, b]\n: 1\n~: 2\n: 3\np: 4\n", m));
  EXPECT_EQ(DecodedText(Value(m)), "{p: int64 4}");
}

// An alias may stand for a value or a key: *k resolves to p, which names the last entry. The space
// before its colon keeps the colon out of the alias name.
TEST(DecodeYAML, Aliases) {
  Map m;
  ASSERT_FALSE(DecodeYAML("a: &x [1, 2]\nb: *x\nk: &k p\n*k : 3\n", m));
  EXPECT_EQ(DecodedText(Value(m)),
            "{a: [int64 1, int64 2], b: [int64 1, int64 2], k: string p, p: int64 3}");
}

TEST(DecodeYAML, EmptyAndNullDocumentsGiveNoEntries) {
  for (std::string doc :
       {"", "\n\n", "# only a comment\n", "---\n", "~\n", "null", "--- ~\n...\n"}) {
    Map m;
    // An entry left from before must be gone afterwards: an empty document has to clear the map,
    // not merely add nothing to it.
    m.entries.emplace_back("stale", true);
    EXPECT_FALSE(DecodeYAML(doc, m)) << doc;
    EXPECT_TRUE(m.entries.empty()) << doc;
  }
}

// The second document neither overrides p nor is merged into the first.
TEST(DecodeYAML, OnlyTheFirstDocumentCounts) {
  Map m;
  ASSERT_FALSE(DecodeYAML("p: 1\n---\np: 2\n", m));
  EXPECT_EQ(DecodedText(Value(m)), "{p: int64 1}");
}

// A null scalar at the top is accepted as empty, as the test above shows; other scalars, quoted
// ones included, are refused.
TEST(DecodeYAML, TopLevelMustBeAMapping) {
  const Cases cases = {
      {"- 1\n", "yaml: top level must be a mapping, not a sequence"},
      {"8100\n", "yaml: top level must be a mapping, not a scalar"},
      {"\"p\"\n", "yaml: top level must be a mapping, not a scalar"},
  };
  for (const auto& [doc, want] : cases) {
    Map m;
    auto err = DecodeYAML(doc, m);
    ASSERT_TRUE(err) << doc;
    EXPECT_EQ(err.Text(), want);
  }
}

TEST(DecodeYAML, SyntaxErrorsAreTheReadersOwnText) {
  for (std::string doc : {"p: [1, 2\n", "p: 1\n q: 2\n", "p: *nowhere\n", "\tp: 1\n", "p: 1\n- 2\n",
                          "a: b: c\n", "p: ]\n"}) {
    std::string want;
    // The expected text is taken from the library at run time, so its wording is not fixed here.
    // Should a document parse after all, ADD_FAILURE records that and the loop goes on with an
    // empty want.
    try {
      auto node = YAML::Load(doc);
      ADD_FAILURE() << "parses: " << doc;
    } catch (const YAML::Exception& e) {
      want = e.what();
    }
    Map m;
    auto err = DecodeYAML(doc, m);
    ASSERT_TRUE(err) << doc;
    EXPECT_EQ(err.Text(), want) << doc;
  }
}

TEST(DecodeYAML, RefusesAliasesThatWouldNotEnd) {
  Map m;
  // The column is that of the "*" in "*x", the eleventh character of the line.
  auto err = DecodeYAML("a: &x [1, *x]\n", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "yaml-cpp: error at line 1, column 11: alias refers to a node that contains it");

  // Each level doubles the one before: 2^30 values if expanded.
  std::string laughs = "l0: &l0 [x, x]\n";
  // l1 holds four x, l2 eight, and l16 already 131072, past the limit of 100000, though the text
  // is just 31 short lines.
  for (int i = 1; i <= 30; ++i) {
    auto n = std::to_string(i), p = std::to_string(i - 1);
    laughs += "l" + n + ": &l" + n + " [*l" + p + ", *l" + p + "]\n";
  }
  err = DecodeYAML(laughs, m);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("aliases expand to more than 100000 values"), std::string::npos)
      << err.Text();
}

TEST(DecodeYAML, BoundsNesting) {
  // nested(2, "x") gives "[[x]]"; without inner, the innermost brackets are an empty sequence.
  auto nested = [](int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  Map m;
  EXPECT_FALSE(DecodeYAML("v: " + nested(400) + "\n", m));
  // The reader's own guard stops deep text.
  auto err = DecodeYAML("v: " + nested(600) + "\n", m);
  ASSERT_TRUE(err);
  // rfind from position 0 can match at the start alone, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(err.Text().rfind("yaml-cpp: error at", 0), 0u) << err.Text();

  // Aliases must not build values deeper than text could.
  const std::string chain = "a0: &a0 " + nested(400) + "\na1: &a1 " + nested(400, "*a0") +
                            "\na2: &a2 " + nested(400, "*a1") + "\n";
  // Each line nests 400 levels, a depth accepted above, but a1 puts a0 inside and reaches 800, and
  // a2 reaches 1200, past the limit of 1000.
  err = DecodeYAML(chain, m);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("nesting deeper than 1000 levels"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace args
