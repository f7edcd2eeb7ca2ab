/*
 * Checks the JSON decoder by rendering decoded values as text that names each value's type, then
 * comparing strings. Tables cover value kinds, ordering, duplicate keys, null documents, syntax
 * errors, wrong top-level types and the nesting limit.
 */
#include "args/json_reader.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "args/decoded_value_text_test_util.h"

namespace args {
namespace {

// Wraps the fragment as the value of "v", because the top level must be an object. Failures and a
// wrong entry count come back as text too, so one comparison reports them all.
std::string decodeOne(const std::string& json) {
  Map m;
  auto err = DecodeJSON("{\"v\": " + json + "}", m);
  if (err) return "error " + err.Text();
  if (m.entries.size() != 1) return "entries " + std::to_string(m.entries.size());
  return DecodedText(m.entries[0].second);
}

TEST(DecodeJSON, KindsOfValues) {
  // 18446744073709551615 is 2^64 - 1, which a double rounds to 2^64. The 24-digit number exceeds
  // every 64-bit integer and still decodes as a double.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3", "float64 3"},  // integers arrive as doubles
      {"-7", "float64 -7"},
      {"2.5", "float64 2.5"},
      {"1e3", "float64 1000"},
      {"9007199254740993", "float64 9007199254740992"},  // beyond 2^53: rounded
      {"18446744073709551615", "float64 1.8446744073709552e+19"},
      {"100000000000000000000000", "float64 9.9999999999999992e+22"},
      {"\"8100\"", "string 8100"},
      {"\"\"", "string "},
      {"\"a\\u00e9\\n\"", "string a\xc3\xa9\n"},
      {"true", "bool true"},
      {"false", "bool false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {"[1, \"a\", [false, null]]", "[float64 1, string a, [bool false, <nil>]]"},
      {"{}", "{}"},
      {"{\"k\": {\"x\": 1}}", "{k: {x: float64 1}}"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(decodeOne(json), want) << json;
}

TEST(DecodeJSON, KeepsDocumentOrderAndLaterDuplicate) {
  Map m;
  // The second "p" replaces the value but keeps the first one's place ahead of q. "P" is a
  // separate key, and the rule also holds inside the nested object, where x changes from a number
  // to a list.
  ASSERT_FALSE(DecodeJSON(R"({"p": "a", "q": 1, "P": 2, "p": "b", "n": {"x": 1, "x": [2]}})", m));
  EXPECT_EQ(DecodedText(Value(m)),
            "{p: string b, q: float64 1, P: float64 2, n: {x: [float64 2]}}");
}

TEST(DecodeJSON, NullDocumentGivesNoEntries) {
  for (std::string doc : {"null", "  null\n"}) {
    Map m;
    // Filled beforehand to show that a null document clears the map instead of leaving it alone.
    m.entries.emplace_back("stale", true);
    EXPECT_FALSE(DecodeJSON(doc, m)) << doc;
    EXPECT_TRUE(m.entries.empty()) << doc;
  }
}

TEST(DecodeJSON, SyntaxErrorsAreTheReadersOwnText) {
  for (std::string doc :
       {"", "   ", "{", "{\"p\": }", "{} x", "{'p': 1}", "{\"p\": 1,}", "1e400"}) {
    std::string want;
    try {
      // The expected message comes from the library's own parser, so the test does not depend on
      // its exact wording. 1e400 is well-formed JSON but too large for a double, and is refused as
      // well.
      auto parsed = nlohmann::json::parse(doc);
      ADD_FAILURE() << "parses: " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      want = e.what();
    }
    Map m;
    auto err = DecodeJSON(doc, m);
    ASSERT_TRUE(err) << doc;
    EXPECT_EQ(err.Text(), want) << doc;
  }
}

TEST(DecodeJSON, TopLevelMustBeAnObject) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "json: top level must be an object, not an array"},
      {"\"p\"", "json: top level must be an object, not a string"},
      {"8100", "json: top level must be an object, not a number"},
      {"true", "json: top level must be an object, not a boolean"},
  };
  for (const auto& [doc, want] : cases) {
    Map m;
    auto err = DecodeJSON(doc, m);
    ASSERT_TRUE(err) << doc;
    EXPECT_EQ(err.Text(), want);
  }
}

TEST(DecodeJSON, BoundsNesting) {
  // The outer object is one level, so 999 arrays reach exactly 1000 and 1000 arrays go one too
  // deep.
  auto nested = [](int depth) {
    return "{\"v\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Map m;
  EXPECT_FALSE(DecodeJSON(nested(999), m));
  auto err = DecodeJSON(nested(1000), m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: nesting deeper than 1000 levels");
  // The depth limit ends this parse long before the input runs out.
  EXPECT_TRUE(DecodeJSON(std::string(1000000, '['), m));
}

}  // namespace
}  // namespace args
