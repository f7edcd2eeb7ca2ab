/*
 * Checks the path cleaning and joining of clean_path.h with tables of inputs and wanted results,
 * purely on text. CleanPath comes first, as JoinPath and UnderRoot build on it, and UnderRoot's
 * table covers paths that try to leave the root.
 */
#include "base/clean_path.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/../c", "a/c"},
      {"a//b/./c/", "a/b/c"},
      {"./public", "public"},
      {"/srv/www/", "/srv/www"},
      // A rooted path never climbs above "/".
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/../../b", "/b"},
      // A relative path keeps the ".." it cannot cancel.
      {"..", ".."},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"x/../../y", "../y"},
      {"a/..", "."},
      // Clean already: unchanged.
      {"a", "a"},
      {"/a/b.c", "/a/b.c"},
      {"..a/b..", "..a/b.."},
      {".hidden/x", ".hidden/x"},
      // Almost clean.
      {"a/.", "a"},
      {"/a/..", "/"},
      {"a/", "a"},
      {"./a", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::CleanPath(c.in), c.want) << "input: \"" << c.in << "\"";
    // A cleaned path must come back unchanged. For "x/../../y" the first ".." cancels x, the
    // second finds nothing to cancel and stays, giving "../y", which cleans to itself.
    EXPECT_EQ(base::CleanPath(c.want), c.want) << "cleaning twice: \"" << c.want << "\"";
  }
}

// Two empty parts give "", where CleanPath alone would give ".". For "/srv/" and "//x/" one slash
// is dropped at the seam, and cleaning "/srv//x/" removes the rest.
TEST(JoinPath, CleansAndSkipsEmptyParts) {
  EXPECT_EQ(base::JoinPath("public", "/music/"), "public/music");
  EXPECT_EQ(base::JoinPath("public", "/"), "public");
  EXPECT_EQ(base::JoinPath(".", "/music"), "music");
  EXPECT_EQ(base::JoinPath("/srv/www", "/a b/c.txt"), "/srv/www/a b/c.txt");
  EXPECT_EQ(base::JoinPath("", "a/../b"), "b");
  EXPECT_EQ(base::JoinPath("", ""), "");
  EXPECT_EQ(base::JoinPath("a", "b"), "a/b");
  EXPECT_EQ(base::JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(base::JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(base::JoinPath("/", "/x"), "/x");
  EXPECT_EQ(base::JoinPath("/srv/", "//x/"), "/srv/x");
}

// Every URL path maps into the root, whatever it holds: a clean path under a
// clean root is joined as it is, anything else is cleaned first.
TEST(UnderRoot, Table) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/srv", "/a/b", "/srv/a/b"},
      {"/srv", "/", "/srv"},
      {"/srv", "", "/srv"},
      {"/srv", "a", "/srv/a"},
      {"/srv/", "/a", "/srv/a"},
      {"/srv", "//a//b/", "/srv/a/b"},
      {"/srv", "/a/../../x", "/srv/x"},
      {"/srv", "/../../etc/passwd", "/srv/etc/passwd"},
      {"/srv", "/./a/.", "/srv/a"},
      {"/srv", "/a/..", "/srv"},
      {"/srv/./www", "/a", "/srv/www/a"},
      {"/", "/a", "/a"},
      {"/", "/", "/"},
      {".", "/a", "a"},
      {".", "/", "."},
      {"", "/a", "a"},
      {"public", "/music/x.mp3", "public/music/x.mp3"},
      {"../share", "/a", "../share/a"},
      {"../share", "/../a", "../share/a"},
      {"/srv", "/a b/\xc3\xa9.txt", "/srv/a b/\xc3\xa9.txt"},
  };
  // The order of cleaning matters: "/../../etc/passwd" becomes "/etc/passwd" before the join, so
  // it lands under /srv; joined first, its ".." elements would cancel the root. A ".." in the root
  // itself stays.
  for (const Case& c : cases) {
    EXPECT_EQ(base::UnderRoot(c.root, c.path), c.want) << c.root << " + " << c.path;
  }
}

}  // namespace
