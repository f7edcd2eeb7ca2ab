#include "tallowbin/real_path.h"

#include <gtest/gtest.h>

namespace tallowbin {
namespace {

TEST(ToRealPath, MapsUnderTheRoot) {
  struct Case {
    std::string_view root, path, want;
  } cases[] = {
      {"./public", "/", "public"},
      {"./public", "", "public"},
      {"./public", "/music/", "public/music"},
      {"./public", "/a b/c.txt", "public/a b/c.txt"},
      {"./public", "/../x", "public/x"},
      {"./public", "/a/../../x", "public/x"},
      {"./public", "a//b/./c", "public/a/b/c"},
      {"", "/music", "music"},
      {"", "/", "."},
      {".", "/music", "music"},
      {".", "/", "."},
      {"/srv/www/", "/a b/c.txt", "/srv/www/a b/c.txt"},
      {"/srv/www/", "/../../etc/passwd", "/srv/www/etc/passwd"},
      {"/", "/x", "/x"},
      {"../up", "/x/..", "../up"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toRealPath(c.path, RootDir(std::string(c.root))), c.want)
        << "root " << c.root << " path " << c.path;
  }
}

}  // namespace
}  // namespace tallowbin
