/*
 * Runs the gzip layer around small handlers with a recorder standing in for the connection, then
 * checks which writer foo received and what bytes and headers came out.
 */
#include "tallowbin/gzip_layer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "gziphttp/gunzip_test_util.h"
#include "httpd/http/response_recorder.h"

namespace tallowbin {
namespace {

std::string gunzipped(const std::string& body) {
  std::string out;
  base::Error err = gziphttp::testutil::Gunzip(body, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

httpd::Request requestAccepting(const char* encoding) {
  httpd::Request r;
  r.method = "GET";
  r.path = "/";
  if (encoding != nullptr) r.header.Add("Accept-Encoding", encoding);
  return r;
}

TEST(GzipLayer, ClientWithoutGzipGetsFooUnchanged) {
  // The null entry sends no Accept-Encoding at all. "gzip;q=1.0" and "x-gzip" are expected to
  // count as not accepting gzip, whereas "deflate, gzip" in the next test does.
  for (const char* encoding : {static_cast<const char*>(nullptr), "gzip;q=1.0", "x-gzip"}) {
    httpd::ResponseRecorder rec;
    httpd::Request r = requestAccepting(encoding);
    httpd::ResponseWriter* seen = nullptr;
    gzip([&](httpd::ResponseWriter& w, httpd::Request&) {
      seen = &w;
      w.Write("plain");
    })(rec, r);
    // Equal addresses show that foo got the recorder itself, not a wrapper passing bytes through.
    EXPECT_EQ(seen, &rec);
    EXPECT_EQ(rec.Body(), "plain");
    EXPECT_FALSE(rec.SentHeader().Has("Content-Encoding"));
  }
}

TEST(GzipLayer, StreamIsFinishedOnEveryWayOut) {
  struct Case {
    const char* name;
    httpd::Handler foo;
    std::string want;
  };
  Case cases[] = {
      {"Writes", [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("a"), w.Write("b"); },
       "ab"},
      {"WritesNothing", [](httpd::ResponseWriter&, httpd::Request&) {}, ""},
      {"Throws",
       [](httpd::ResponseWriter& w, httpd::Request&) {
         w.Write("half");
         throw std::runtime_error("inner layer failed");
       },
       "half"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpd::ResponseRecorder rec;
    httpd::Request r = requestAccepting("deflate, gzip");
    // In the Throws case the exception leaves gzip only after its closer's destructor has run, so
    // the recorded body is already a finished stream that unpacks to "half".
    try {
      gzip(c.foo)(rec, r);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(rec.SentHeader().Values("Content-Encoding"), std::vector<std::string_view>{"gzip"});
    EXPECT_EQ(gunzipped(rec.Body()), c.want);
  }
}

}  // namespace
}  // namespace tallowbin
