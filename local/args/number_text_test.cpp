/*
 * Drives the number and boolean readers through tables of texts, each with the expected outcome
 * and, for accepted texts, the expected value. The cases gather around the edges: int64 limits,
 * base prefixes, underscore placement, floating-point overflow and underflow, and rounding at
 * single precision. The wording of the error text is checked last.
 */
#include "args/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace args {
namespace {

// The value counts only when want is None; refused cases carry a filler 0.
struct IntCase {
  const char* text;
  NumError want;
  std::int64_t value;
};

TEST(ReadDecimalInt, SignAndDecimalDigitsOnly) {
  // 9223372036854775807 is 2^63 - 1. One more is out of range as a positive number, but the same
  // magnitude is accepted with a minus sign.
  const IntCase cases[] = {
      {"42", NumError::None, 42},
      {"+7", NumError::None, 7},
      {"-0", NumError::None, 0},
      {"9223372036854775807", NumError::None, INT64_MAX},
      {"-9223372036854775808", NumError::None, INT64_MIN},
      {"9223372036854775808", NumError::Range, 0},
      {"99999999999999999999", NumError::Range, 0},
      {"", NumError::Syntax, 0},
      {"+", NumError::Syntax, 0},
      {" 42", NumError::Syntax, 0},
      {"4.2", NumError::Syntax, 0},
      {"0x1F", NumError::Syntax, 0},
      {"1_000", NumError::Syntax, 0},
      {"--1", NumError::Syntax, 0},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a reader that reported success without storing a value would be
    // caught.
    std::int64_t v = -1;
    EXPECT_EQ(ReadDecimalInt(c.text, v), c.want) << c.text;
    if (c.want == NumError::None) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ReadInt, BasePrefixesAndUnderscores) {
  // 0x1F is 1 * 16 + 15 = 31, and 0b101 is 4 + 1 = 5. A leading 0 means octal, so "08" has a digit
  // outside its base. 0x8000000000000000 is 2^63 and is refused instead of wrapping to a negative
  // number.
  const IntCase cases[] = {
      {"0x1F", NumError::None, 31},
      {"0X1f", NumError::None, 31},
      {"-0x10", NumError::None, -16},
      {"0o17", NumError::None, 15},
      {"017", NumError::None, 15},
      {"0b101", NumError::None, 5},
      {"0", NumError::None, 0},
      {"00", NumError::None, 0},
      {"1_000", NumError::None, 1000},
      {"0x_1F", NumError::None, 31},
      {"0_7", NumError::None, 7},
      {"+12", NumError::None, 12},
      {"-9223372036854775808", NumError::None, INT64_MIN},
      {"0x7fffffffffffffff", NumError::None, INT64_MAX},
      {"0x8000000000000000", NumError::Range, 0},
      {"9223372036854775808", NumError::Range, 0},
      {"08", NumError::Syntax, 0},
      {"0x", NumError::Syntax, 0},
      {"0b2", NumError::Syntax, 0},
      {"_1", NumError::Syntax, 0},
      {"1_", NumError::Syntax, 0},
      {"1__0", NumError::Syntax, 0},
      {"0x_", NumError::Syntax, 0},
      {"", NumError::Syntax, 0},
      {"-", NumError::Syntax, 0},
      {"1.0", NumError::Syntax, 0},
      {"abc", NumError::Syntax, 0},
  };
  for (const auto& c : cases) {
    std::int64_t v = -1;
    EXPECT_EQ(ReadInt(c.text, v), c.want) << c.text;
    if (c.want == NumError::None) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ReadFloat64, DecimalHexAndSpecialWords) {
  struct Case {
    const char* text;
    NumError want;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0x1.8p1 is 1.5 * 2 = 3, and 0X10P-4 is 16 / 16 = 1. Overflow and underflow differ: 1e400 is a
  // range error, while 1e-400 is accepted as zero. The comma in "1,5" is refused, as is the
  // underscore that ReadInt would allow.
  const Case cases[] = {
      {"0.5", NumError::None, 0.5},     {"-1.5e3", NumError::None, -1500},
      {".5", NumError::None, 0.5},      {"5.", NumError::None, 5},
      {"1E-2", NumError::None, 0.01},   {"+3", NumError::None, 3},
      {"0x1.8p1", NumError::None, 3},   {"0X10P-4", NumError::None, 1},
      {"inf", NumError::None, inf},     {"-Infinity", NumError::None, -inf},
      {"+INF", NumError::None, inf},    {"1e-400", NumError::None, 0},
      {"1e400", NumError::Range, 0},    {"-1e400", NumError::Range, 0},
      {"0x1.8", NumError::Syntax, 0},   {"1e", NumError::Syntax, 0},
      {".", NumError::Syntax, 0},       {"", NumError::Syntax, 0},
      {" 1", NumError::Syntax, 0},      {"1,5", NumError::Syntax, 0},
      {"infinit", NumError::Syntax, 0}, {"+nan", NumError::Syntax, 0},
      {"1_0", NumError::Syntax, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(ReadFloat64(c.text, v), c.want) << c.text;
    if (c.want == NumError::None) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // NaN compares unequal to itself, so it cannot go through the table's EXPECT_EQ.
  double v = 0;
  EXPECT_EQ(ReadFloat64("NaN", v), NumError::None);
  EXPECT_TRUE(std::isnan(v));
}

TEST(ReadFloat32, RoundsAtSinglePrecision) {
  float v = 0;
  ASSERT_EQ(ReadFloat32("0.1", v), NumError::None);
  EXPECT_EQ(v, 0.1f);
  // 16777217 is 2^24 + 1, which needs 25 bits where a float holds 24. It lies halfway between two
  // floats and rounds to the even one, 16777216.
  ASSERT_EQ(ReadFloat32("16777217", v), NumError::None);
  EXPECT_EQ(v, 16777216.0f);
  EXPECT_EQ(ReadFloat32("1e39", v), NumError::Range);
  // Just above the largest finite float, about 3.4028e38, though well within a double's range.
  EXPECT_EQ(ReadFloat32("3.5e38", v), NumError::Range);
}

TEST(ReadBool, ExactWordsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts at the opposite of the expected result, so the check proves that the reader stored
    // something.
    bool b = false;
    EXPECT_TRUE(ReadBool(t, b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(ReadBool(t, b)) << t;
    EXPECT_FALSE(b) << t;
  }
  for (const char* t : {"tRUE", "yes", "", " true", "2", "on"}) {
    // Left unset because only the return value matters for a refused word.
    bool b;
    EXPECT_FALSE(ReadBool(t, b)) << t;
  }
}

TEST(ParseError, QuotesTheTextAndSaysWhy) {
  EXPECT_EQ(ParseError("4.2", NumError::Syntax).Text(), "parsing \"4.2\": invalid syntax");
  EXPECT_EQ(ParseError("99999999999999999999", NumError::Range).Text(),
            "parsing \"99999999999999999999\": value out of range");
  // A quote and a newline inside the text come out escaped, keeping the message on one line.
  EXPECT_EQ(ParseError("a\"b\n", NumError::Syntax).Text(), "parsing \"a\\\"b\\n\": invalid syntax");
}

}  // namespace
}  // namespace args
