#include "tallowbin/deliberate_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "httpd/response_recorder.h"

namespace tallowbin {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* what;
  std::string method;
  Operation op;
  std::string host;
  Headers headers;
  Refusal want;
};

constexpr Operation kDel = Operation::kDelete;
constexpr Operation kUp = Operation::kUpload;

// What Chromium sends when the page's delete button is pressed, on a page it
// sends fetch metadata to (loopback, HTTPS) and on one it does not (a LAN
// address over plain HTTP).
const Headers kButtonWithMetadata = {{"Referer", "http://127.0.0.1:8100/music/"},
                                     {"Upgrade-Insecure-Requests", "1"},
                                     {"Sec-Fetch-Site", "same-origin"},
                                     {"Sec-Fetch-Mode", "navigate"},
                                     {"Sec-Fetch-User", "?1"},
                                     {"Sec-Fetch-Dest", "document"}};
const Headers kButtonOnLan = {{"Referer", "http://192.0.2.7:8100/music/"},
                              {"Upgrade-Insecure-Requests", "1"}};

const Case kCases[] = {
    // Direct requests, as the README shows them.
    {"curl GET delete",
     "GET",
     kDel,
     "127.0.0.1:8100",
     {{"User-Agent", "curl/7.88.1"}},
     Refusal::kNone},
    {"curl -F upload", "POST", kUp, "127.0.0.1:8100", {{"Accept", "*/*"}}, Refusal::kNone},
    {"POST delete from a script", "POST", kDel, "h", {}, Refusal::kNone},

    // HEAD only asks.
    {"curl -I on a delete URL", "HEAD", kDel, "127.0.0.1:8100", {}, Refusal::kHead},
    {"link checker HEAD with Referer",
     "HEAD",
     kDel,
     "127.0.0.1:8100",
     {{"Referer", "http://127.0.0.1:8100/"}},
     Refusal::kHead},
    {"HEAD on an upload URL", "HEAD", kUp, "127.0.0.1:8100", {}, Refusal::kHead},

    // The page's own controls.
    {"button, with fetch metadata", "GET", kDel, "127.0.0.1:8100", kButtonWithMetadata,
     Refusal::kNone},
    {"button, LAN address without fetch metadata", "GET", kDel, "192.0.2.7:8100", kButtonOnLan,
     Refusal::kNone},
    {"button, Safari: navigate without Sec-Fetch-User",
     "GET",
     kDel,
     "127.0.0.1:8100",
     {{"Referer", "http://127.0.0.1:8100/"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Sec-Fetch-Mode", "navigate"}},
     Refusal::kNone},
    {"upload form on a LAN address",
     "POST",
     kUp,
     "192.0.2.7:8100",
     {{"Origin", "http://192.0.2.7:8100"}, {"Referer", "http://192.0.2.7:8100/music/"}},
     Refusal::kNone},
    {"URL typed into the address bar",
     "GET",
     kDel,
     "127.0.0.1:8100",
     {{"Upgrade-Insecure-Requests", "1"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-Mode", "navigate"}},
     Refusal::kNone},

    // Programs that follow the page's links.
    {"wget -r following a delete link",
     "GET",
     kDel,
     "127.0.0.1:8100",
     {{"Referer", "http://127.0.0.1:8100/music/"}, {"User-Agent", "Wget/1.21.3"}},
     Refusal::kNotNavigation},
    {"relative Referer names this server",
     "GET",
     kDel,
     "h",
     {{"Referer", "/music/"}},
     Refusal::kNotNavigation},
    {"Upgrade-Insecure-Requests other than 1",
     "GET",
     kDel,
     "h",
     {{"Referer", "http://h/"}, {"Upgrade-Insecure-Requests", "0"}},
     Refusal::kNotNavigation},
    {"same-origin <img> (an uploaded page)",
     "GET",
     kDel,
     "127.0.0.1:8100",
     {{"Referer", "http://127.0.0.1:8100/x.html"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Sec-Fetch-Mode", "no-cors"}},
     Refusal::kNotNavigation},
    {"same-origin <img referrerpolicy=no-referrer>",
     "GET",
     kDel,
     "127.0.0.1:8100",
     {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}},
     Refusal::kNotNavigation},
    {"an upload needs no navigation", "POST", kUp, "h", {{"Referer", "http://h/"}}, Refusal::kNone},

    // Other sites, in the user's browser.
    {"cross-site <img>, fetch metadata",
     "GET",
     kDel,
     "127.0.0.1:8100",
     {{"Referer", "http://other.test/"},
      {"Sec-Fetch-Site", "cross-site"},
      {"Sec-Fetch-Mode", "no-cors"}},
     Refusal::kForeign},
    {"same-site: another port of the same host",
     "GET",
     kDel,
     "127.0.0.1:8100",
     {{"Sec-Fetch-Site", "same-site"}},
     Refusal::kForeign},
    {"cross-site <img> to a LAN address",
     "GET",
     kDel,
     "192.0.2.7:8100",
     {{"Referer", "http://other.test/"}},
     Refusal::kForeign},
    {"cross-site link with Upgrade-Insecure-Requests",
     "GET",
     kDel,
     "192.0.2.7:8100",
     {{"Referer", "http://other.test/page"}, {"Upgrade-Insecure-Requests", "1"}},
     Refusal::kForeign},
    {"cross-site form upload",
     "POST",
     kUp,
     "192.0.2.7:8100",
     {{"Origin", "http://other.test"}},
     Refusal::kForeign},
    {"Origin null (sandboxed frame, file: page)",
     "POST",
     kUp,
     "h",
     {{"Origin", "null"}},
     Refusal::kForeign},
    {"malformed Origin", "POST", kUp, "h", {{"Origin", "h"}}, Refusal::kForeign},
    {"Origin of another scheme", "POST", kUp, "h", {{"Origin", "ftp://h"}}, Refusal::kForeign},
    {"Referer on another port",
     "GET",
     kDel,
     "h:8100",
     {{"Referer", "http://h:8101/"}, {"Upgrade-Insecure-Requests", "1"}},
     Refusal::kForeign},
    {"Referer of another host, same port",
     "GET",
     kDel,
     "h:8100",
     {{"Referer", "http://g:8100/"}, {"Upgrade-Insecure-Requests", "1"}},
     Refusal::kForeign},
    {"unknown Sec-Fetch-Site",
     "GET",
     kDel,
     "h",
     {{"Sec-Fetch-Site", "sideways"}},
     Refusal::kForeign},
    {"no Host to compare with", "POST", kUp, "", {{"Origin", "http://h"}}, Refusal::kForeign},

    // Ports and names compared as URLs mean them.
    {"http origin without port equals Host h",
     "POST",
     kUp,
     "h",
     {{"Origin", "http://h"}},
     Refusal::kNone},
    {"http origin without port equals Host h:80",
     "POST",
     kUp,
     "h:80",
     {{"Origin", "http://h"}},
     Refusal::kNone},
    {"http origin :80 equals Host h",
     "POST",
     kUp,
     "h",
     {{"Origin", "http://h:80"}},
     Refusal::kNone},
    {"https origin behind a TLS proxy, Host h",
     "POST",
     kUp,
     "h",
     {{"Origin", "https://h"}},
     Refusal::kNone},
    {"https origin equals Host h:443",
     "POST",
     kUp,
     "h:443",
     {{"Origin", "https://h"}},
     Refusal::kNone},
    {"https origin is not Host h:80",
     "POST",
     kUp,
     "h:80",
     {{"Origin", "https://h"}},
     Refusal::kForeign},
    {"proxy that dropped the port (nginx $host)",
     "POST",
     kUp,
     "h",
     {{"Origin", "http://h:8080"}},
     Refusal::kForeign},
    {"host names ignore case",
     "POST",
     kUp,
     "share.test:8100",
     {{"Origin", "HTTP://Share.Test:8100"}},
     Refusal::kNone},
    {"empty port means the default", "POST", kUp, "h:", {{"Origin", "http://h"}}, Refusal::kNone},
    {"IPv6 literal with port",
     "POST",
     kUp,
     "[::1]:8100",
     {{"Origin", "http://[::1]:8100"}},
     Refusal::kNone},
    {"IPv6 literal, port differs",
     "POST",
     kUp,
     "[::1]",
     {{"Origin", "http://[::1]:8100"}},
     Refusal::kForeign},
    {"Referer with user, path, query and fragment",
     "GET",
     kDel,
     "h:8100",
     {{"Referer", "http://u:p@h:8100/a/?q=1#f"}, {"Upgrade-Insecure-Requests", "1"}},
     Refusal::kNone},
    {"port out of range",
     "POST",
     kUp,
     "h:8100",
     {{"Origin", "http://h:108100"}},
     Refusal::kForeign},
};

TEST(DeliberateRequest, Decision) {
  for (const Case& c : kCases) {
    httpd::Request r;
    r.method = c.method;
    r.host = c.host;
    for (const auto& [name, value] : c.headers) r.header.Add(name, value);
    EXPECT_EQ(deliberateRefusal(r, c.op), c.want) << c.what;
  }
}

TEST(DeliberateRequest, RefusalAnswers) {
  struct Answer {
    Refusal refusal;
    Operation op;
    int status;
  } answers[] = {
      {Refusal::kHead, kDel, 405},          {Refusal::kHead, kUp, 405},
      {Refusal::kForeign, kDel, 403},       {Refusal::kForeign, kUp, 403},
      {Refusal::kNotNavigation, kDel, 403},
  };
  for (const Answer& a : answers) {
    httpd::ResponseRecorder w;
    writeRefusal(w, a.refusal, a.op);
    const std::string& body = w.Body();
    EXPECT_EQ(w.Status(), a.status) << body;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeader().Get("Allow"), a.status == 405 ? "GET, POST" : "");
    // One line that tells how to do it instead.
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find('\n'), body.size() - 1) << body;
    EXPECT_NE(body.find(a.op == kUp ? "POST" : "delete"), std::string::npos) << body;
  }
  httpd::ResponseRecorder none;
  writeRefusal(none, Refusal::kNone, kDel);
  EXPECT_TRUE(none.Body().empty());
}

}  // namespace
}  // namespace tallowbin
