/*
 * Tests the extension lookup and the mime.types parser separately. The lookup runs against the
 * real process-wide table, so its positive cases use built-in extensions, which the machine's own
 * mime.types cannot override.
 */
#include "httpd/http/mime_types.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

TEST(TypeByExtensionTest, BuiltInTable) {
  const std::pair<const char*, const char*> cases[] = {
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".Jpg", "image/jpeg"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".avif", "image/avif"},
      {"", ""},
      {".", ""},
      {".no-such-extension", ""},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(TypeByExtension(ext), type) << ext;
}

TEST(ParseMimeTypesTest, ReadsTheFileFormat) {
  // Three keys remain: .thg and .thx from the line with mixed blanks and CRLF, and .note. The
  // second .note line loses, the bare type names no extension, and "noslash" is not a type, so foo
  // is dropped.
  auto table = ParseMimeTypes(
      "# comment line\n"
      "application/x-Thing\tthg  THX\r\n"
      "text/x-note note # trailing comment\n"
      "text/x-other note\n"
      "image/x-bare\n"
      "noslash foo\n"
      "\n");
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table[".thg"], "application/x-thing");
  EXPECT_EQ(table[".thx"], "application/x-thing");
  EXPECT_EQ(table[".note"], "text/x-note; charset=utf-8");  // the first line wins
  EXPECT_EQ(table.count(".foo"), 0u);
}

}  // namespace
}  // namespace httpd
