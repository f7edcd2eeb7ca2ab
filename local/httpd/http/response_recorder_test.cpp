/*
 * Tests that the recorder freezes status and header at the first send, and that file bytes reach
 * the body.
 */
#include "httpd/http/response_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace httpd {
namespace {

TEST(ResponseRecorderTest, FirstWriteSendsStatus200AndSniffs) {
  ResponseRecorder w;
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.HeaderSent());
  // "<html" followed by ">" is enough for the HTML signature, so the first chunk alone settles the
  // type.
  w.Write("<html><body>");
  w.Write("hi");
  w.Header().Set("X-Late", "1");
  EXPECT_TRUE(w.HeaderSent());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "<html><body>hi");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(w.SentHeader().Has("X-Late"));  // changed after the header went out
}

TEST(ResponseRecorderTest, KeepsAPresetTypeAndTheFirstStatus) {
  ResponseRecorder w;
  // An empty value still counts as a present field and must reach the sent header as such.
  w.Header().Set("Content-Type", "");
  w.WriteHeader(404);
  w.WriteHeader(500);
  w.Write("<html>");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_TRUE(w.SentHeader().Has("Content-Type"));
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "");
}

TEST(ResponseRecorderTest, WriteFileAppendsTheFileBytes) {
  // A writable array, because mkstemp replaces the X characters in place.
  char name[] = "/tmp/recorder-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ResponseRecorder w;
  // Offset 3 and length 4 select "3456" from the ten digits.
  WriteResult got = w.WriteFile(fd, 3, 4);
  ::close(fd);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.n, 4u);
  EXPECT_EQ(w.Body(), "3456");
}

}  // namespace
}  // namespace httpd
