/*
 * Checks link encoding, the exact bytes and order of a listing, and that the ways to render or
 * measure one agree. RenderListing is the yardstick: the pieces must join to its result and
 * ListingSize must equal its length. The file server sends that size as Content-Length before it
 * renders the body, so the two may not drift apart.
 */
#include "httpd/static/dir_listing.h"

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
  // "." (0x2E) sorts before "/" (0x2F), so comparing with the slash would put "a.txt" ahead of
  // "a/".
  EXPECT_EQ(RenderListing({{"a.txt", false}, {"\xc3\xa9", false}, {"a", true}, {"B", false}}),
            "<pre>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"%C3%A9\">\xc3\xa9</a>\n"
            "</pre>\n");
}

// The pieces of a listing, whatever their size, make up the whole listing,
// and its measured size is the size of what they write.
TEST(ListingPiecesTest, PiecesMakeUpTheListing) {
  std::vector<DirEntry> entries = {
      {"z", false}, {"a b&c.txt", false}, {"a:b", true}, {"x\ny", false}, {"*", false}};
  // At 31 bytes or more a line, 300 entries exceed 4096 bytes, so that limit also needs several
  // pieces.
  for (int i = 0; i < 300; ++i) entries.push_back({"file " + std::to_string(i), i % 7 == 0});
  const std::string whole = RenderListing(entries);
  DirNames names;
  for (const DirEntry& e : entries) names.Add(e.name, e.isDir);
  names.Sort();
  EXPECT_EQ(ListingSize(names), whole.size());
  // Limits 0 and 1 are shorter than any line, yet each call must still make progress.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{40}, std::size_t{4096},
                            whole.size() - 1, whole.size(), std::string::npos}) {
    ListingPieces pieces(names);
    std::string joined, piece;
    std::size_t count = 0;
    while (pieces.Next(piece, limit)) {
      EXPECT_FALSE(piece.empty()) << limit;
      joined += piece;
      ++count;
    }
    EXPECT_EQ(joined, whole) << limit;
    // Joining alone would pass even if Next ignored limit and gave everything at once.
    if (limit < 4096) {
      EXPECT_GT(count, 10u) << limit;
    }
    EXPECT_FALSE(pieces.Next(piece, limit)) << limit;
  }
}

TEST(DirNamesTest, EraseIfKeepsOrderAndSizesMatch) {
  DirNames names;
  // Only "b" is a directory, which shows that the flag travels with its name through Sort and
  // EraseIf.
  for (std::string_view n : {"c", "a", "tmp.1", "b", "tmp.2"}) names.Add(n, n == "b");
  names.Sort();
  std::size_t size = ListingSize(names);
  names.EraseIf([&](std::string_view name, bool isDir) {
    if (!name.starts_with("tmp.")) return false;
    // Subtracting per dropped entry is how the server corrects its measured size after hiding
    // entries.
    size -= ListingLineSize(name, isDir);
    return true;
  });
  ASSERT_EQ(names.Size(), 3u);
  EXPECT_EQ(names.Name(0), "a");
  EXPECT_EQ(names.Name(1), "b");
  EXPECT_TRUE(names.IsDir(1));
  EXPECT_EQ(names.Name(2), "c");
  EXPECT_EQ(size, ListingSize(names));
  EXPECT_EQ(size, RenderListing({{"a", false}, {"b", true}, {"c", false}}).size());
}

}  // namespace
}  // namespace httpd
