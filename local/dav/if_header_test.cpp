/*
 * Tests the If header in three steps: accepted forms and the structure they parse to, refused
 * texts, and the outcome of evaluation. Evaluation uses fixed resource states in place of files
 * and locks, so each expected result follows from the header text alone.
 */
#include "dav/if_header.h"

#include <gtest/gtest.h>

namespace dav {
namespace {

constexpr const char* kTok = "urn:uuid:181d4fae-7d8c-11d0-a765-00a0c91e6bf2";

TEST(ParseIfHeader, Forms) {
  IfHeader h;
  // Two untagged lists, the second with a negated token and a weak tag; the weak tag is valid to
  // parse even though it never matches.
  ASSERT_FALSE(
      ParseIfHeader(std::string("(<") + kTok + "> [\"etag\"]) (Not <DAV:no-lock> [W/\"w\"])", h));
  ASSERT_EQ(h.lists.size(), 2u);
  EXPECT_EQ(h.lists[0].resource, "");
  ASSERT_EQ(h.lists[0].conditions.size(), 2u);
  EXPECT_EQ(h.lists[0].conditions[0].value, kTok);
  EXPECT_FALSE(h.lists[0].conditions[0].is_etag);
  EXPECT_EQ(h.lists[0].conditions[1].value, "\"etag\"");
  EXPECT_TRUE(h.lists[0].conditions[1].is_etag);
  EXPECT_TRUE(h.lists[1].conditions[0].negated);
  EXPECT_EQ(h.lists[1].conditions[1].value, "W/\"w\"");

  // The second list has no tag of its own and must take over the first one's, while the third
  // shows a Not with no blank after it.
  ASSERT_FALSE(
      ParseIfHeader("<http://127.0.0.1/a> (<opaquelocktoken:e71d4fae-5dec>) ([\"x\"]) </b/c%20d> "
                    "(Not<urn:uuid:1>)",
                    h));
  ASSERT_EQ(h.lists.size(), 3u);
  EXPECT_EQ(h.lists[0].resource, "http://127.0.0.1/a");
  EXPECT_EQ(h.lists[1].resource, "http://127.0.0.1/a");
  // The tag is kept as written, with %20 still encoded; decoding is ParseDestination's work.
  EXPECT_EQ(h.lists[2].resource, "/b/c%20d");
  EXPECT_TRUE(h.lists[2].conditions[0].negated);
  // The token under Not is included, the entity tag is left out.
  EXPECT_EQ(SubmittedTokens(h),
            (std::vector<std::string>{"opaquelocktoken:e71d4fae-5dec", "urn:uuid:1"}));
}

TEST(ParseIfHeader, Refused) {
  // Besides empty input and broken brackets, the cases cover a token without a colon, a tag with a
  // quote inside, a Not with nothing after it, and text left over after valid lists.
  const char* cases[] = {
      "",
      "   ",
      "()",
      "(<urn:x>",
      "<urn:x>",
      "(urn:x)",
      "(<nocolon>)",
      "([noquotes])",
      "([\"a\"b\"])",
      "(Not)",
      "(<urn:x>) </r> (<urn:y>)",  // untagged then tagged
      "</r> (<urn:x>) (<urn:y>) junk",
      "</r>",
      "(<urn:a b>)",
  };
  for (const char* c : cases) {
    IfHeader h;
    EXPECT_TRUE(ParseIfHeader(c, h)) << c;
  }
}

TEST(EvaluateIf, ListsAndConditions) {
  const ResourceState self{true, "\"e1\"", {kTok}};
  const ResourceState other{true, "\"e2\"", {}};
  // An untagged list sees self, which has the tag "e1" and one lock token; whatever tag is written
  // leads to other, which has "e2" and no token.
  auto state = [&](std::string_view r) { return r.empty() ? self : other; };
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {std::string("(<") + kTok + ">)", true},
      {"(<urn:uuid:other>)", false},
      {"(Not <urn:uuid:other>)", true},
      {"(not <urn:uuid:other>)", true},
      {std::string("(<") + kTok + "> [\"e1\"])", true},
      {std::string("(<") + kTok + "> [\"e2\"])", false},
      {"([W/\"e1\"])", false},  // weak tags never match
      {"(<urn:uuid:other>) ([\"e1\"])", true},
      {"(<DAV:no-lock>)", false},
      {std::string("(<") + kTok + ">) (Not <DAV:no-lock>)", true},
      {"</other> ([\"e2\"])", true},
      {"</other> ([\"e1\"])", false},
  };
  // Each header must parse first, so a false result comes from evaluation and not from a refused
  // text.
  for (const Case& c : cases) {
    IfHeader h;
    ASSERT_FALSE(ParseIfHeader(c.header, h)) << c.header;
    EXPECT_EQ(EvaluateIf(h, state), c.want) << c.header;
  }
  IfHeader h;
  ASSERT_FALSE(ParseIfHeader("([\"e1\"])", h));
  // The default state has exists as false, so the same header that could hold for self fails here.
  EXPECT_FALSE(EvaluateIf(h, [](std::string_view) { return ResourceState{}; }))
      << "a missing resource has no tag";
}

}  // namespace
}  // namespace dav
