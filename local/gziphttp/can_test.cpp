/*
 * Runs Can over a table of Accept-Encoding headers, one request per row, and compares the answer
 * with the expected one. The rows pair accepted spellings with near misses such as a quality value
 * or capitals.
 */
#include "gziphttp/can.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gziphttp {
namespace {

struct CanCase {
  const char* name;
  std::vector<std::string> lines;  // one Accept-Encoding value per header line
  bool want;
};

class CanTest : public testing::TestWithParam<CanCase> {};

TEST_P(CanTest, AcceptEncoding) {
  httpd::Request r;
  // The field is added in lower case while Can asks for "Accept-Encoding", so the rows expecting
  // true also need a lookup that ignores case.
  for (const std::string& line : GetParam().lines) r.header.Add("accept-encoding", line);
  EXPECT_EQ(Can(r), GetParam().want);
}

// The row's name becomes the test's suffix, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, CanTest,
    testing::Values(
        CanCase{"Alone", {"gzip"}, true}, CanCase{"FirstOfList", {"gzip, deflate, br"}, true},
        CanCase{"LastOfList", {"deflate, gzip"}, true}, CanCase{"Blanks", {" gzip "}, true},
        CanCase{"TabsNoSpaces", {"deflate,\tgzip\t,br"}, true},
        CanCase{"SecondLine", {"deflate", "gzip"}, true},
        CanCase{"QualityValue", {"gzip;q=1.0"}, false},
        CanCase{"QualityValueSpaced", {"deflate, gzip ;q=0.8"}, false},
        CanCase{"Capitals", {"GZIP"}, false}, CanCase{"XGzip", {"x-gzip"}, false},
        CanCase{"Wildcard", {"*"}, false}, CanCase{"Empty", {""}, false},
        CanCase{"PartOfWord", {"gzipped, agzip"}, false}, CanCase{"NoField", {}, false}),
    [](const testing::TestParamInfo<CanCase>& info) { return info.param.name; });

}  // namespace
}  // namespace gziphttp
