/*
 * Compares the directory page's markup byte for byte, first its fixed parts, then the delete
 * button alone, then the buttons within a rendered listing. The helper button spells out the
 * expected markup independently of the code under test, and both button tests use it. The last
 * test feeds awkward names through httpd::RenderListing with the page's own entryPrefix, so it
 * covers the escaping of the listing and the button together.
 */
#include "tallowbin/directory_page.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/http/response_recorder.h"
#include "httpd/static/dir_listing.h"
#include "httpd/static/file_server.h"
#include "httpd/testing/temp_dir.h"
#include "tallowbin/expected_page.h"

namespace tallowbin {
namespace {

// Every call makes an equal cookie from the same key, so the field a page sets can be compared
// with one made separately.
PageCookie testCookie() {
  PageCookie::Key key;
  key.fill(7);
  return PageCookie(key);
}

TEST(DirectoryPage, HeadAndFormBytes) {
  // The exact sizes catch a change of even one blank, which the checks of start and end below
  // would miss.
  EXPECT_EQ(pageHead().size(), 145u);
  EXPECT_EQ(uploadForm().size(), 195u);
  EXPECT_TRUE(pageHead().starts_with("\n      <head>\n")) << pageHead();
  EXPECT_TRUE(pageHead().ends_with("\n      </head>\n   ")) << pageHead();
  EXPECT_NE(uploadForm().find(" action=\"./__upload__\" "), std::string::npos) << uploadForm();
  EXPECT_TRUE(uploadForm().ends_with("\n      </form>\n   ")) << uploadForm();
  const httpd::DirectoryPage page = directoryPage(testCookie());
  EXPECT_EQ(page.before, std::string(testing::kHeadAndForm) + std::string(testing::kUpButton));
  EXPECT_EQ(page.after, "\n");
  EXPECT_EQ(page.fields,
            (std::vector<httpd::HeaderMap::Field>{{"Set-Cookie", testCookie().SetCookie()}}));
}

// Takes the target twice because the two places differ: the link has it as it stands, the script
// as a quoted string, in which a backslash is doubled.
std::string button(std::string_view target, std::string_view quoted) {
  return "<a href=\"" + std::string(target) +
         "/__delete__\"><input type=\"button\" value=\"&#10060;\" style=\"padding: .40em 1em "
         ".10em 1em; margin-right: .5em\" onclick='return confirm(\"Delete \"+" +
         std::string(quoted) + "+\"?\");'></input></a> ";
}

TEST(DirectoryPage, DeleteButtonOfAnEntry) {
  struct Case {
    std::string_view href, quoted;
  } cases[] = {
      {"notes.txt", "\"notes.txt\""},
      {"sub/", "\"sub/\""},  // cleaned to sub/__delete__ before the chain runs
      {"a%20b.txt", "\"a%20b.txt\""},
      {"./a:b", "\"./a:b\""},
      {"x%0Ay", "\"x%0Ay\""},
      // The listing writes "&" in a target as "&amp;"; the target is copied
      // as it stands, so a name's references stay text in the button too.
      {"x&amp;quot;+f&amp;lpar;&amp;rpar;", "\"x&amp;quot;+f&amp;lpar;&amp;rpar;\""},
      {"a\\b", "\"a\\\\b\""},
  };
  for (const Case& c : cases) {
    // Text already in out must survive, as the button is appended to a listing in progress.
    std::string out = "kept";
    appendDeleteButton(out, c.href);
    EXPECT_EQ(out, "kept" + button(c.href, c.quoted)) << c.href;
  }
}

// Whatever the names, every entry line gets its button, which targets the
// entry's own link.
TEST(DirectoryPage, EveryRenderedEntryGetsItsButton) {
  // Names with characters that mean something in HTML, in URLs or in script, one that looks like a
  // link itself, and a long one ending in multi-byte characters.
  const std::vector<httpd::DirEntry> entries = {
      {"a b.txt", false},
      {"x:y", false},
      {"100%", false},
      {"why?", false},
      {"#tag", false},
      {"<b>&amp;</b>", false},
      {"say \"hi\"", false},
      {"it's", false},
      {"line\nfeed", false},
      {"href=\"x\" <a href=\"y\">", false},
      {"__delete__", true},
      {std::string(200, 'a') + "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x8e\xb5", false},
      {"dir", true},
  };
  const std::string listing =
      httpd::RenderListing(entries, directoryPage(testCookie()).entryPrefix);
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    const std::size_t nl = listing.find('\n', pos);
    const std::string line = listing.substr(pos, nl - pos);
    pos = nl + 1;
    // Entry lines start with the button's link; other lines of the listing are passed over.
    if (!line.starts_with("<a href=")) continue;
    ++lines;
    // The button's link closes here and the entry's own link opens.
    const std::size_t link = line.find("</a> <a href=\"");
    ASSERT_NE(link, std::string::npos) << line;
    // 14 is the length of the text searched for above, so hrefAt is the first byte of the target.
    const std::size_t hrefAt = link + 14;
    const std::string href = line.substr(hrefAt, line.find('"', hrefAt) - hrefAt);
    // Plain quotes around the target are enough here, as the targets are expected to arrive
    // encoded, with nothing left for Quote to escape.
    EXPECT_TRUE(line.starts_with(button(href, "\"" + href + "\""))) << line;
  }
  // Catches an entry whose line was skipped above, or one that a line feed in its name broke into
  // two.
  EXPECT_EQ(lines, entries.size()) << listing;
}

}  // namespace
}  // namespace tallowbin
