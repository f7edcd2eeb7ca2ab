/*
 * Checks the path helpers against tables of literal paths, each failure printing the path that
 * caused it, with root, empty and trailing-slash inputs beside the ordinary ones.
 */
#include "tallowbin/url_path.h"

#include <gtest/gtest.h>

namespace tallowbin {
namespace {

TEST(UrlPath, LastElement) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/music/__upload__", "__upload__"},
      {"/music/__upload__/", "__upload__"},
      {"/music/__upload__//", "__upload__"},
      {"/__upload__", "__upload__"},
      {"/", ""},
      {"", ""},
      {"//", ""},
      {"/a b/c.txt", "c.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(lastElement(c.path), c.want) << c.path;
}

// The last element goes before cleaning: "/a//b/./c/../x" first loses "x", and "/a//b/./c/.." then
// folds to "/a/b".
TEST(UrlPath, DirPart) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/music/__upload__", "/music"},
      {"/__upload__", "/"},
      {"/music/song.mp3/__delete__", "/music/song.mp3"},
      {"/music/__upload__/", "/music/__upload__"},
      {"/a//b/./c/../x", "/a/b"},
      {"/../../x", "/"},
      {"/", "/"},
      {"", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(dirPart(c.path), c.want) << c.path;
}

// In "/a.dir/readme" and "/clips.mp4/" the backward scan meets a slash before the dot, so both
// give nothing.
TEST(UrlPath, Extension) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/music/Song.MP3", ".MP3"},
      {"/files/backup.tar.gz", ".gz"},
      {"/pics/.png", ".png"},
      {"/pics/name.", "."},
      {"/a.dir/readme", ""},
      {"/clips.mp4/", ""},
      {"/", ""},
      {"", ""},
      {"noslash.txt", ".txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(extension(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tallowbin
