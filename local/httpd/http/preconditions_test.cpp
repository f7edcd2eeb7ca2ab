/*
 * Runs the precondition check over a table of requests for a file whose modification time is kMod.
 * Each row builds a fresh request from a method and header fields and states the expected status
 * and range decision. Rows that combine two fields pin down the order of evaluation: the field
 * checked first must decide the answer, or must cause the other to be ignored.
 */
#include "httpd/http/preconditions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "httpd/http/http_date.h"

namespace httpd {
namespace {

// A whole number of seconds, because an HTTP date carries no fraction and the comparisons at
// exactly this time rely on equality.
constexpr std::int64_t kMod = 1700000000;

struct Case {
  const char* what;
  const char* method;
  // A list of pairs rather than a map, so that a row can send the same field twice.
  std::vector<std::pair<std::string, std::string>> fields;
  int status;
  bool useRange;
};

TEST(EvaluatePreconditionsTest, FollowsTheOrderOfEvaluation) {
  const std::string at = FormatHttpDate(kMod);
  // One second is the smallest step an HTTP date can show. With this date If-Unmodified-Since
  // fails, as 1700000000 > 1699999999, while If-Modified-Since lets the request go on for the same
  // reason.
  const std::string before = FormatHttpDate(kMod - 1);
  const std::string after = FormatHttpDate(kMod + 1);
  const Case cases[] = {
      {"no fields", "GET", {}, 0, true},
      {"POST never ranges", "POST", {}, 0, false},
      {"HEAD never ranges", "HEAD", {}, 0, false},

      {"If-Match *", "GET", {{"If-Match", "*"}}, 0, true},
      {"If-Match tag fails without an entity tag",
       "GET",
       {{"If-Match", "\"a\", \"b\""}},
       412,
       false},
      {"If-Match failure beats If-None-Match",
       "GET",
       {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       412,
       false},

      {"If-Unmodified-Since at mtime", "GET", {{"If-Unmodified-Since", at}}, 0, true},
      {"If-Unmodified-Since before mtime", "PUT", {{"If-Unmodified-Since", before}}, 412, false},
      {"If-Unmodified-Since ignored beside If-Match",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       0,
       true},
      {"If-Unmodified-Since invalid is ignored",
       "GET",
       {{"If-Unmodified-Since", "yesterday"}},
       0,
       true},

      {"If-None-Match * on GET", "GET", {{"If-None-Match", "*"}}, 304, false},
      {"If-None-Match * on HEAD", "HEAD", {{"If-None-Match", "*"}}, 304, false},
      {"If-None-Match * on POST", "POST", {{"If-None-Match", "*"}}, 412, false},
      {"If-None-Match tag does not match", "GET", {{"If-None-Match", "\"a\""}}, 0, true},
      {"If-None-Match present: If-Modified-Since ignored",
       "GET",
       {{"If-None-Match", "W/\"a\""}, {"If-Modified-Since", after}},
       0,
       true},

      {"If-Modified-Since at mtime", "GET", {{"If-Modified-Since", at}}, 304, false},
      {"If-Modified-Since after mtime", "HEAD", {{"If-Modified-Since", after}}, 304, false},
      {"If-Modified-Since before mtime", "GET", {{"If-Modified-Since", before}}, 0, true},
      {"If-Modified-Since on POST ignored", "POST", {{"If-Modified-Since", at}}, 0, false},
      {"If-Modified-Since twice ignored",
       "GET",
       {{"If-Modified-Since", at}, {"If-Modified-Since", at}},
       0,
       true},
      {"If-Modified-Since invalid ignored", "GET", {{"If-Modified-Since", at + "x"}}, 0, true},
      {"If-Unmodified-Since failure beats If-Modified-Since",
       "GET",
       {{"If-Unmodified-Since", before}, {"If-Modified-Since", at}},
       412,
       false},

      {"If-Range with the exact date", "GET", {{"If-Range", at}}, 0, true},
      {"If-Range with an older date", "GET", {{"If-Range", before}}, 0, false},
      {"If-Range with a newer date", "GET", {{"If-Range", after}}, 0, false},
      {"If-Range with an entity tag", "GET", {{"If-Range", "\"a\""}}, 0, false},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    // Add keeps both values of a repeated field. The row with If-Modified-Since twice needs this:
    // two values make the field ignored, although either alone would give 304.
    for (const auto& [name, value] : c.fields) r.header.Add(name, value);
    PreconditionResult got = EvaluatePreconditions(r, kMod);
    EXPECT_EQ(got.status, c.status) << c.what;
    // The range decision matters only when the request goes on, so useRange in the 304 and 412
    // rows is not compared.
    if (got.status == 0) {
      EXPECT_EQ(got.useRange, c.useRange) << c.what;
    }
  }
}

}  // namespace
}  // namespace httpd
