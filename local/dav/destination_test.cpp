/*
 * Runs ParseDestination over two tables: values that must split into given parts, and values that
 * must be refused. Each check prints the value, so a failure names its case.
 */
#include "dav/destination.h"

#include <gtest/gtest.h>

namespace dav {
namespace {

// The cases cover both forms, lower-casing, brackets, padding and escapes. An escaped slash comes
// out as a plain one, so "/a%2Fb" and "/a/b" give the same path.
TEST(ParseDestination, Accepted) {
  struct Case {
    const char* value;
    Destination want;
  } cases[] = {
      {"/a/b%20c", {"", "", 0, "/a/b c"}},
      {"http://127.0.0.1:8100/x/%E2%9C%93", {"http", "127.0.0.1", 8100, "/x/\xE2\x9C\x93"}},
      {"HTTPS://Example.COM/", {"https", "example.com", 0, "/"}},
      {"http://[::1]:9/%2e%2e/x",
       {"http", "::1", 9, "/../x"}},  // dot segments are the caller's to clean
      {"http://h/a%2Fb", {"http", "h", 0, "/a/b"}},
      {"  /padded  ", {"", "", 0, "/padded"}},
  };
  for (const Case& c : cases) {
    Destination d;
    ASSERT_FALSE(ParseDestination(c.value, d)) << c.value;
    EXPECT_EQ(d.scheme, c.want.scheme) << c.value;
    EXPECT_EQ(d.host, c.want.host) << c.value;
    EXPECT_EQ(d.port, c.want.port) << c.value;
    EXPECT_EQ(d.path, c.want.path) << c.value;
  }
}

TEST(ParseDestination, Refused) {
  // The table holds std::string, not char pointers, because the plain NUL case needs its length of
  // 4 given; as a C string it would end after "/a" and be accepted.
  const std::string cases[] = {
      "",
      "relative/path",
      "http://host",            // empty path
      "http://host:80",         // empty path
      "//host/x",               // network-path reference
      "http:///x",              // no host
      "/a%00b",                 // encoded NUL
      std::string("/a\0b", 4),  // plain NUL
      "/a%zz",
      "/a%2",
      "http://user:pw@host/x",
      "http://host:99999/x",
      "http://host:x/x",
      "http://[::1/x",
      "/a?b",
      "/a#b",
      "ht tp://h/x",
  };
  for (const std::string& c : cases) {
    Destination d;
    // Only the error is checked, since d has no defined content after a refusal.
    EXPECT_TRUE(ParseDestination(c, d)) << c;
  }
}

}  // namespace
}  // namespace dav
