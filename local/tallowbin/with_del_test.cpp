/*
 * Checks the delete buttons at three levels: decorateListing on whole strings, listingRewriter on
 * the same text cut into writes, and withDel around a stub handler in a temporary root. The
 * literal cases fix the exact markup, and decorateListing then serves as the reference that the
 * streamed output must equal byte for byte. Out stands in for the client to measure and fail
 * writes. The withDel tests look at what reaches the recorder and at which writer and request the
 * stub was given.
 */
#include "tallowbin/with_del.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/http/response_recorder.h"
#include "httpd/static/dir_listing.h"
#include "httpd/testing/temp_dir.h"

namespace tallowbin {
namespace {

// Ends in two line feeds: one closes the button's own line and withDel adds the other before the
// listing starts.
constexpr std::string_view kUp =
    "<a href=\"..\"><input type=\"button\" style=\"padding: .15em 4em .35em 4em\" "
    "value=\"..\"/></a>\n\n";

// Builds the expected markup in front of an entry. The script's string literal is passed apart
// from the target, so each case spells out the escaping itself instead of asking base::Quote, the
// function under test.
std::string button(std::string_view target, std::string_view quoted) {
  return "<a href=\"" + std::string(target) +
         "/__delete__\"><input type=\"button\" value=\"&#10060;\" style=\"padding: .40em 1em "
         ".10em 1em; margin-right: .5em\" onclick='return confirm(\"Delete \"+" +
         std::string(quoted) + "+\"?\");'></input></a> ";
}

// Text after the last line feed counts as a line even when it is empty, which is why most wants
// end in one line feed more than their input: "<pre>\n</pre>\n" is three pieces, and "" is one
// piece that becomes "\n".
TEST(DecorateListing, RewritesEntryLinesOnly) {
  struct Case {
    std::string_view name, listing;
    std::string want;
  } cases[] = {
      {"entries and a directory",
       "<pre>\n<a href=\"notes.txt\">notes.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n",
       "<pre>\n" + button("notes.txt", "\"notes.txt\"") + "<a href=\"notes.txt\">notes.txt</a>\n" +
           button("sub/", "\"sub/\"") + "<a href=\"sub/\">sub/</a>\n</pre>\n\n"},
      {"empty directory", "<pre>\n</pre>\n", "<pre>\n</pre>\n\n"},
      {"empty body", "", "\n"},
      {"encoded blank", "<a href=\"a%20b.txt\">a b.txt</a>",
       button("a%20b.txt", "\"a%20b.txt\"") + "<a href=\"a%20b.txt\">a b.txt</a>\n"},
      {"colon", "<a href=\"./a:b\">a:b</a>\n",
       button("./a:b", "\"./a:b\"") + "<a href=\"./a:b\">a:b</a>\n\n"},
      {"name with a line feed", "<a href=\"x%0Ay\">x\ny</a>\n",
       button("x%0Ay", "\"x%0Ay\"") + "<a href=\"x%0Ay\">x\ny</a>\n\n"},
      {"marker without a closing quote", "<a href=\"open\n", "<a href=\"open\n\n"},
      {"marker without href=\"", "<a href=x>y</a>", "<a href=x>y</a>\n"},
      {"href before the marker is the match", "href=\"first\" <a href=\"second\">",
       button("first", "\"first\"") + "href=\"first\" <a href=\"second\">\n"},
      {"error text", "403 Forbidden\n", "403 Forbidden\n\n"},
      // The listing writes "&" in a target as "&amp;"; the target is copied
      // as it stands, so a name's references stay text in the button too.
      {"references in a name stay text", "<a href=\"x&amp;quot;+f&amp;lpar;&amp;rpar;\">",
       button("x&amp;quot;+f&amp;lpar;&amp;rpar;", "\"x&amp;quot;+f&amp;lpar;&amp;rpar;\"") +
           "<a href=\"x&amp;quot;+f&amp;lpar;&amp;rpar;\">\n"},
      {"quote needs escaping", "<a href=\"a\\b\">",
       button("a\\b", "\"a\\\\b\"") + "<a href=\"a\\b\">\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(decorateListing(c.listing), c.want) << c.name;
}

// The listing's markup is the file server's; decorateListing must find every
// entry in it, one a line, and take the entry's own href as the target,
// whatever the names.
TEST(DecorateListing, EveryRenderedEntryGetsItsButton) {
  // The names try to upset the line and quote search: one holds a line feed, one imitates a whole
  // link, one equals the delete operation, and others need escaping in HTML or in a URL.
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
  const std::string listing = httpd::RenderListing(entries);
  const std::string decorated = decorateListing(listing);
  std::size_t lines = 0, buttons = 0;
  std::size_t pos = 0;
  while (pos < decorated.size()) {
    const std::size_t nl = decorated.find('\n', pos);
    // decorateListing ends every line with a line feed, so the search above finds one as long as
    // pos is inside the text.
    const std::string line = decorated.substr(pos, nl - pos);
    pos = nl + 1;
    // The second half of the name with a line feed lands here as a line without a link and must
    // not be counted.
    if (line.find("<a href=") == std::string::npos) continue;
    ++lines;
    // The button's target is the entry link's href, with /__delete__ after it.
    const std::size_t link = line.find("</a> <a href=\"");
    ASSERT_NE(link, std::string::npos) << line;
    // The 14 characters skipped are the length of the text just matched, up to and including the
    // opening quote of the entry's own href.
    const std::size_t hrefAt = link + 14;
    const std::string href = line.substr(hrefAt, line.find('"', hrefAt) - hrefAt);
    EXPECT_TRUE(line.starts_with("<a href=\"" + href + "/__delete__\">")) << line;
    // Adds one for a line with a button, however often the text occurs in it.
    buttons += line.find("__delete__\"><input") != std::string::npos;
  }
  EXPECT_EQ(lines, entries.size()) << decorated;
  EXPECT_EQ(buttons, entries.size()) << decorated;
}

// A listing with every kind of piece: entry lines, a name holding a line
// feed, a line without a closing quote, error text and no final line feed.
std::string mixedListing() {
  std::string listing = "<pre>\n";
  for (int i = 0; i < 40; ++i)
    listing += "<a href=\"f%20" + std::to_string(i) + "\">f " + std::to_string(i) + "</a>\n";
  // The unclosed href must stay without a target although a quote does come some lines later: a
  // rewriter that searched past the line feed would take "open\n403 Forbidden..." as the target.
  // The missing line feed after "tail" leaves that entry for Finish to rewrite.
  listing +=
      "<a href=\"x%0Ay\">x\ny</a>\n<a href=\"open\n403 Forbidden\n\n"
      "href=\"first\" <a href=\"second\">\n</pre>\n<a href=\"tail\">";
  return listing;
}

// Out records what the rewriter passes on and the largest single write.
class Out : public httpd::ResponseRecorder {
 public:
  httpd::WriteResult Write(std::string_view b) override {
    // Counted before the failure check, so a refused write shows up in writes too.
    ++writes;
    largest = std::max(largest, b.size());
    if (fail) return {0, base::Error("broken pipe")};
    return httpd::ResponseRecorder::Write(b);
  }
  int writes = 0;
  std::size_t largest = 0;
  bool fail = false;
};

// Feeds listing to a rewriter in writes that end at the given offsets, then the rest in a last
// write. The cuts must ascend and stay within the listing; with no cuts the whole text goes in at
// once.
std::string rewriteInPieces(std::string_view listing, const std::vector<std::size_t>& cuts) {
  Out out;
  listingRewriter w(out);
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    EXPECT_FALSE(w.Write(listing.substr(pos, cut - pos)).err);
    pos = cut;
  }
  w.Write(listing.substr(pos));
  w.Finish();
  return out.Body();
}

TEST(ListingRewriter, AgreesWithDecorateListingHoweverTheWritesAreCut) {
  for (const std::string& listing :
       {mixedListing(), std::string("<pre>\n</pre>\n"), std::string(), std::string("\n\n")}) {
    const std::string want = decorateListing(listing);
    std::vector<std::size_t> bytes;
    // Cuts at 1 up to size - 1 make every write one byte long, the last one included. An empty
    // listing gives no cuts.
    for (std::size_t i = 1; i < listing.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(rewriteInPieces(listing, bytes), want) << "1-byte writes of " << listing;
    EXPECT_EQ(rewriteInPieces(listing, {}), want) << "one write of " << listing;
    for (std::size_t cut = 1; cut < listing.size(); ++cut)
      EXPECT_EQ(rewriteInPieces(listing, {cut}), want) << "cut at " << cut << " of " << listing;
  }
  const std::string listing = mixedListing();
  const std::string want = decorateListing(listing);
  // The fixed seed gives the same cuts on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t pos = 0;;) {
      // Each write is 1 to 60 bytes long; the 1 keeps the loop moving when the remainder is 0.
      pos += 1 + rng() % 60;
      if (pos >= listing.size()) break;
      cuts.push_back(pos);
    }
    EXPECT_EQ(rewriteInPieces(listing, cuts), want) << "round " << round;
  }
}

// A long listing goes out while it is being written, never held whole.
TEST(ListingRewriter, PassesOnALongListingInBoundedPieces) {
  std::string listing = "<pre>\n";
  for (int i = 0; listing.size() < 4 * 1024 * 1024; ++i)
    listing +=
        "<a href=\"file%20" + std::to_string(i) + ".txt\">file " + std::to_string(i) + ".txt</a>\n";
  listing += "</pre>\n";
  Out out;
  listingRewriter w(out);
  for (std::size_t pos = 0; pos < listing.size(); pos += 64 * 1024)
    w.Write(std::string_view(listing).substr(pos, 64 * 1024));
  w.Finish();
  EXPECT_EQ(out.Body(), decorateListing(listing));
  // The output is longer than the 4 MiB input, and a piece goes out as soon as it reaches 64 KiB,
  // so it exceeds that by less than one rewritten line. That makes over 60 writes, each far below
  // twice kPassOn.
  EXPECT_GT(out.writes, 50);
  EXPECT_LT(out.largest, 2 * listingRewriter::kPassOn);
}

TEST(ListingRewriter, StopsTakingOnceTheClientFails) {
  Out out;
  out.fail = true;
  listingRewriter w(out);
  const std::string line = "<a href=\"x\">x</a>\n";
  base::Error err;
  int taken = 0;
  // The first writes succeed although out is already broken, because the rewriter only touches it
  // once 64 KiB have gathered. The limit ends the loop if the error never surfaces.
  while (!err && taken < 100000) {
    err = w.Write(line).err;
    ++taken;
  }
  EXPECT_TRUE(err);
  EXPECT_LT(taken, 100000);
  EXPECT_TRUE(w.Write(line).err);
  w.Finish();
  // The one write is the refused one: after it, both Write and Finish return on the stored error
  // without trying out again.
  EXPECT_EQ(out.writes, 1);
}

TEST(WithDel, DirectoryPageGetsButtonsAndKeepsItsStatus) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  int innerCalls = 0;
  auto inner = [&](httpd::ResponseWriter& w, httpd::Request&) {
    ++innerCalls;
    // The header and the 301 go to the rewriter, which drops them; only the body written below may
    // reach the client.
    w.Header().Set("X-Inner", "1");
    w.WriteHeader(301);
    w.Write("<a href=\"x\">x</a>\n");
  };
  httpd::Request r;
  r.method = "GET";
  r.path = "/music/";
  httpd::ResponseRecorder w;
  withDel(inner, std::make_shared<const RootDir>(root.Path()))(w, r);
  EXPECT_EQ(innerCalls, 1);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.SentHeader().Has("X-Inner"));
  EXPECT_FALSE(w.Header().Has("X-Inner"));
  // The extra line feed at the end is the empty last line that Finish rewrites.
  EXPECT_EQ(w.Body(), std::string(kUp) + button("x", "\"x\"") + "<a href=\"x\">x</a>\n\n");
}

// The page carries no date of its own, so a date sent with the request
// cannot be about it: the listing always comes whole.
TEST(WithDel, ListingIgnoresIfModifiedSince) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  // A start value other than "" tells a handler that was never called from one that saw no date.
  std::string seen = "unset";
  auto inner = [&](httpd::ResponseWriter&, httpd::Request& r) {
    seen = r.header.Get("If-Modified-Since");
  };
  httpd::Request r;
  r.method = "GET";
  r.path = "/music/";
  r.header.Set("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT");
  httpd::ResponseRecorder w;
  withDel(inner, std::make_shared<const RootDir>(root.Path()))(w, r);
  EXPECT_EQ(seen, "");
  // The date is removed from a copy, so the caller's request must still carry it.
  EXPECT_EQ(r.header.Get("If-Modified-Since"), "Fri, 01 Jan 2100 00:00:00 GMT");
}

TEST(WithDel, OtherRequestsPassThrough) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.WriteFile("f.txt", "x"));
  ASSERT_TRUE(root.MakeDir("indexed"));
  // The index.html is what makes "/indexed/" pass through, unlike a directory that gets a listing
  // page.
  ASSERT_TRUE(root.WriteFile("indexed/index.html", "x"));
  ASSERT_TRUE(root.MakeDir("music"));
  // A directory asked for without its slash gets the file server's redirect.
  for (std::string path : {"/f.txt", "/indexed/", "/missing", "/music"}) {
    httpd::ResponseWriter* seen = nullptr;
    auto inner = [&](httpd::ResponseWriter& w, httpd::Request&) {
      seen = &w;
      w.Header().Set("X-Inner", "1");
      w.WriteHeader(404);
      // The body is an entry line that a directory page would rewrite, so finding it unchanged
      // shows that no decoration took place.
      w.Write("<a href=\"x\">x</a>\n");
    };
    httpd::Request r;
    r.path = path;
    httpd::ResponseRecorder w;
    withDel(inner, std::make_shared<const RootDir>(root.Path()))(w, r);
    // The same writer object must arrive, not a wrapper, which is how the stub's status and header
    // get through.
    EXPECT_EQ(seen, &w) << path;
    EXPECT_EQ(w.Status(), 404) << path;
    EXPECT_EQ(w.SentHeader().Get("X-Inner"), "1") << path;
    EXPECT_EQ(w.Body(), "<a href=\"x\">x</a>\n") << path;
  }
}

}  // namespace
}  // namespace tallowbin
