/*
 * Feeds each header parser accepted and refused values. A base::Error is true when it holds an
 * error, so ASSERT_FALSE on a parser's result means that parsing succeeded, and EXPECT_TRUE that
 * the value was refused.
 */
#include "dav/dav_headers.h"

#include <gtest/gtest.h>

namespace dav {
namespace {

TEST(ParseDepth, Values) {
  struct Case {
    const char* v;
    bool ok;
    // Compared only when ok is true; refused rows leave it at a placeholder.
    Depth want;
  } cases[] = {{"0", true, Depth::kZero},
               {"1", true, Depth::kOne},
               {"infinity", true, Depth::kInfinity},
               {"Infinity", true, Depth::kInfinity},
               {" 1 ", true, Depth::kOne},
               {"2", false, {}},
               {"", false, {}},
               {"-1", false, {}},
               {"01", false, {}}};
  for (const Case& c : cases) {
    Depth d{};
    EXPECT_EQ(!ParseDepth(c.v, d), c.ok) << c.v;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.v;
    }
  }
}

TEST(ParseOverwrite, Values) {
  bool o = false;
  ASSERT_FALSE(ParseOverwrite("T", o));
  EXPECT_TRUE(o);
  ASSERT_FALSE(ParseOverwrite("F", o));
  EXPECT_FALSE(o);
  // Only the single letter counts, so a word such as "true" is refused.
  EXPECT_TRUE(ParseOverwrite("true", o));
  EXPECT_TRUE(ParseOverwrite("", o));
}

TEST(ParseTimeout, Lists) {
  // 4100000000 is below 2^32 - 1 (4294967295) and stays a number of seconds, while the 20-digit
  // value overflows 64 bits and becomes infinite. "Extension-1" is skipped without spoiling the
  // item after it.
  struct Case {
    const char* v;
    std::vector<TimeoutWish> want;  // empty: refused
  } cases[] = {
      {"Second-3600", {{false, 3600}}},
      {"Infinite, Second-4100000000", {{true, 0}, {false, 4100000000u}}},
      {"second-5", {{false, 5}}},
      {"Extension-1, Second-10", {{false, 10}}},
      {"Second-99999999999999999999", {{true, 0}}},
      {"Second-", {}},
      {"Second--1", {}},
      {"Second-1x", {}},
      {"", {}},
      {"Minute-3", {}},
  };
  for (const Case& c : cases) {
    std::vector<TimeoutWish> got;
    const base::Error e = ParseTimeout(c.v, got);
    EXPECT_EQ(!e, !c.want.empty()) << c.v;
    // An ASSERT, because the loop below indexes want by got's size.
    ASSERT_EQ(got.size(), c.want.size()) << c.v;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].infinite, c.want[i].infinite) << c.v;
      EXPECT_EQ(got[i].seconds, c.want[i].seconds) << c.v;
    }
  }
}

TEST(ParseLockToken, Values) {
  std::string t;
  ASSERT_FALSE(ParseLockToken(" <urn:uuid:abc> ", t));
  EXPECT_EQ(t, "urn:uuid:abc");
  // Refused in turn for having no brackets, nothing between them, a blank inside, no closing
  // bracket, nested brackets, and no text at all.
  for (const char* bad : {"urn:uuid:abc", "<>", "<a b>", "<a", "<<a>>", ""})
    EXPECT_TRUE(ParseLockToken(bad, t)) << bad;
}

}  // namespace
}  // namespace dav
