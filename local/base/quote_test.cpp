/*
 * Compares Quote's output with exact literals for short escapes, every hex width, text that must
 * stay unchanged and malformed UTF-8.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesWhatIsNotPlainlyPrintable) {
  struct Case {
    // A std::string rather than a pointer, because one input holds a NUL and must keep all 8 of
    // its bytes.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"c1\xc2\x85", R"("c1\u0085")"},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"zwsp\xe2\x80\x8b", R"("zwsp\u200b")"},
      {"bad\xff", R"("bad\xff")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\xed\xa0\x80")"},
      {"unassigned\xf3\xa0\x80\x80x", R"("unassigned\U000e0000x")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace base
