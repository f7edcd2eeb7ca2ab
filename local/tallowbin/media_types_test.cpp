/*
 * Calls setContentTypeIfMedia directly on a fresh recorder and reads the headers back before
 * anything is sent, so only the table lookup is tested, without the layers that surround it in the
 * chain.
 */
#include "tallowbin/media_types.h"

#include <gtest/gtest.h>

#include "httpd/http/response_recorder.h"

namespace tallowbin {
namespace {

// Joins all values, so a type added beside an old one would show as "text/html,video/mp4" instead
// of passing as the first value; no header gives "".
std::string typeOf(httpd::ResponseRecorder& w) {
  auto v = w.Header().Values("Content-Type");
  std::string s;
  for (auto x : v) s += (s.empty() ? "" : ",") + std::string(x);
  return s;
}

TEST(MediaTypes, Table) {
  // Only the last element's final dot counts: "backup.tar.gz" is looked up as ".gz", which has no
  // row, while ".png" alone is an extension. A dot in a directory name or before a closing slash
  // gives no match.
  struct Case {
    std::string_view path, type, disposition;
  } cases[] = {
      {"/music/Song.MP3", "audio/mpeg", ""},
      {"/v/a.mp4", "video/mp4", ""},
      {"/v/a.mkv", "video/x-matroska", ""},
      {"/pics/a.JPEG", "image/jpeg", ""},
      {"/pics/a.jpg", "image/jpeg", ""},
      {"/a.gif", "image/gif", ""},
      {"/a.ico", "image/x-icon", ""},
      {"/a.svg", "image/svg+xml", ""},
      {"/a.css", "text/css", ""},
      {"/a.js", "text/javascript", ""},
      {"/a.json", "application/json", ""},
      {"/a.htm", "text/html", ""},
      {"/a.html", "text/html", ""},
      {"/a.pdf", "application/pdf", ""},
      {"/a.webm", "video/webm", ""},
      {"/a.weba", "audio/webm", ""},
      {"/a.webp", "image/webp", ""},
      {"/a.zip", "application/zip", ""},
      {"/a.7z", "application/x-7z-compressed", ""},
      {"/a.tar", "application/x-tar", ""},
      {"/books/novel.epub", "", "attachment"},
      {"/books/novel.MOBI", "", "attachment"},
      {"/pics/.png", "image/png", ""},
      {"/files/backup.tar.gz", "", ""},
      {"/pics/name.", "", ""},
      {"/a.dir/readme", "", ""},
      {"/clips.mp4/", "", ""},
      {"/notes.txt", "", ""},
      {"/", "", ""},
  };
  for (const Case& c : cases) {
    httpd::ResponseRecorder w;
    httpd::Request r;
    r.path = std::string(c.path);
    setContentTypeIfMedia(w, r);
    EXPECT_EQ(typeOf(w), c.type) << c.path;
    EXPECT_EQ(w.Header().Get("Content-Disposition"), c.disposition) << c.path;
    // A match sets exactly one header and a miss sets none, so a stray extra field fails here.
    EXPECT_EQ(w.Header().Fields().size(), c.type.empty() && c.disposition.empty() ? 0u : 1u)
        << c.path;
  }
}

TEST(MediaTypes, QueryDoesNotCount) {
  httpd::ResponseRecorder w;
  httpd::Request r;
  // Were the extension taken from the target, ".png" would win and the type would be image/png.
  r.target = "/a.mp4?x=b.png";
  r.path = "/a.mp4";
  r.rawQuery = "x=b.png";
  setContentTypeIfMedia(w, r);
  EXPECT_EQ(typeOf(w), "video/mp4");
}

TEST(MediaTypes, RowReplacesEarlierTypeAndBookKeepsIt) {
  // The compression layer has put "text/html" in place before this runs.
  httpd::Request r;
  httpd::ResponseRecorder w;
  w.Header().Add("Content-Type", "text/html");
  r.path = "/a.mp4";
  setContentTypeIfMedia(w, r);
  EXPECT_EQ(typeOf(w), "video/mp4");

  httpd::ResponseRecorder book;
  book.Header().Add("Content-Type", "text/html");
  // The ".epub" row names Content-Disposition, so Set replaces nothing under Content-Type and the
  // earlier "text/html" stays.
  r.path = "/novel.epub";
  setContentTypeIfMedia(book, r);
  EXPECT_EQ(typeOf(book), "text/html");
  EXPECT_EQ(book.Header().Get("Content-Disposition"), "attachment");
}

}  // namespace
}  // namespace tallowbin
