/*
 * Sets header fields that describe a different body, calls ReplyError on a recorder, and checks
 * which of them are replaced, dropped or kept in what was sent.
 */
#include "httpd/http/error_reply.h"

#include <gtest/gtest.h>

#include "httpd/http/response_recorder.h"

namespace httpd {
namespace {

TEST(ReplyErrorTest, ReplacesTheTypeAndDropsTheLength) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "video/mp4");
  w.Header().Set("Content-Length", "12345");
  w.Header().Set("Content-Encoding", "gzip");
  ReplyError(w, "404 page not found", 404);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  const HeaderMap& h = w.SentHeader();
  // Comparing the full list of values also proves that the old type is gone, which Get alone would
  // not show.
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string_view>{"text/plain; charset=utf-8"});
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("Content-Encoding"), "gzip");  // the compressing layer still frames the body
}

}  // namespace
}  // namespace httpd
