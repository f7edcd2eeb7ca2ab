/*
 * Pins the exact bytes of listing links, HTML escaping and entry order.
 */
#include "httpd/dir_listing.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

TEST(ListingHrefTest, EncodesAsARelativePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain-name_1.~txt", "plain-name_1.~txt"},
      {"$&+,;=@", "$&+,;=@"},
      {"dir/", "dir/"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\"q'<>\\", "%22q%27%3C%3E%5C"},
      {"line\nfeed\x7f", "line%0Afeed%7F"},
      {"\xc3\xa9", "%C3%A9"},
      {"a:b", "./a:b"},
      {"a:b/", "./a:b/"},
      {"::", "./::"},
      {"*", "*"},
      {"**", "%2A%2A"},
      {"*/", "%2A/"},
  };
  for (const auto& [name, href] : cases) EXPECT_EQ(ListingHref(name), href) << name;
}

TEST(EscapeHtmlTest, EscapesTheFiveSpecials) {
  EXPECT_EQ(EscapeHtml("a&b<c>d\"e'f\ng"), "a&amp;b&lt;c&gt;d&#34;e&#39;f\ng");
  EXPECT_EQ(EscapeHtml("\xc3\xa9%"), "\xc3\xa9%");
}

TEST(RenderListingTest, SortsByNameBytesWithoutTheSlash) {
  EXPECT_EQ(RenderListing({}), "<pre>\n</pre>\n");
  // Sorting ignores the added slash: "a" precedes "a.txt" as its prefix, while "a/" would follow
  // it, since '/' (0x2F) is above '.' (0x2E). "B" (0x42) comes before "a" (0x61), and 0xC3 goes
  // last.
  EXPECT_EQ(RenderListing({{"a.txt", false}, {"\xc3\xa9", false}, {"a", true}, {"B", false}}),
            "<pre>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"%C3%A9\">\xc3\xa9</a>\n"
            "</pre>\n");
}

}  // namespace
}  // namespace httpd
