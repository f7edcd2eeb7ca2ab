/*
 * Runs one table of header values through ParseBasicCredentials. A row that should parse is
 * compared by name and password; a row that should not is only checked for giving nothing. The
 * comments beside the rows show the decoded text.
 */
#include "accounts/basic_credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace accounts {
namespace {

TEST(BasicCredentials, Table) {
  struct Case {
    const char* what;
    std::string header;
    bool ok;
    std::string name;
    std::string password;
  };
  // The refused base64 rows fail at different points: "Ym9iOnB3MQ" has 10 characters, not a
  // multiple of 4; "Ym9iO===" loses two signs as padding and the third is no base64 digit; "_-8="
  // has a good length but digits of another alphabet.
  const Case cases[] = {
      {"plain", "Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},  // alice:secret
      {"scheme in any case", "bAsIc YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"blanks around", "  Basic   YWxpY2U6c2VjcmV0 \t", true, "alice", "secret"},
      {"colon in the password", "Basic YWxpY2U6YTpiOmM=", true, "alice", "a:b:c"},  // alice:a:b:c
      {"empty password", "Basic YWxpY2U6", true, "alice", ""},                      // alice:
      {"one padding", "Basic Ym9iOnB3MTI=", true, "bob", "pw12"},                   // bob:pw12
      {"two paddings", "Basic Ym9iOnB3MQ==", true, "bob", "pw1"},                   // bob:pw1
      {"UTF-8", "Basic SsO2cmc6cMOkc3M=", true, "J\xC3\xB6rg", "p\xC3\xA4ss"},      // Jörg:päss
      {"spaces inside", "Basic YSBiOmMgZA==", true, "a b", "c d"},                  // a b:c d
      {"other scheme", "Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"scheme alone", "Basic", false, "", ""},
      {"scheme and blank", "Basic ", false, "", ""},
      {"empty", "", false, "", ""},
      {"no colon", "Basic YWxpY2U=", false, "", ""},        // alice
      {"empty name", "Basic OnNlY3JldA==", false, "", ""},  // :secret
      {"not base64", "Basic YWxp!2U6c2VjcmV0", false, "", ""},
      {"padding missing", "Basic Ym9iOnB3MQ", false, "", ""},
      {"padding inside", "Basic Ym9=OnB3MQ==", false, "", ""},
      {"three paddings", "Basic Ym9iO===", false, "", ""},
      {"URL-safe alphabet", "Basic _-8=", false, "", ""},
      {"control character", "Basic YQFiOmM=", false, "", ""},    // a\x01b:c
      {"NUL in the password", "Basic YTpiAGM=", false, "", ""},  // a:b\0c
      {"not UTF-8", "Basic YTr/", false, "", ""},                // a:\xff
      {"no space after the scheme", "BasicYWxpY2U6c2VjcmV0", false, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<BasicCredentials> got = ParseBasicCredentials(c.header);
    // ASSERT ends the test at the first row with the wrong outcome, so later rows are not run; the
    // label names the row.
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    // An expected refusal has nothing more to compare.
    if (!got) continue;
    EXPECT_EQ(got->name, c.name) << c.what;
    EXPECT_EQ(got->password, c.password) << c.what;
  }
}

}  // namespace
}  // namespace accounts
