/*
 * Checks the decision that stands in front of deletes and uploads, the answers written when it
 * refuses, and the page cookie it relies on. The main test turns each row of a table into an
 * httpd::Request and passes it to deliberateRefusal with kCookie, so a row tests the decision
 * alone and touches no files. The cookies come from fixed keys, so the expected text is the same
 * in each run. The namespace-scope constants are built in the order they are written, which the
 * table needs: kShown reads kCookie, and the rows copy kShown and the header lists.
 */
#include "tallowbin/deliberate_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "httpd/http/response_recorder.h"
#include "tallowbin/page_cookie.h"

namespace tallowbin {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request, reduced to what the decision test sets, and the refusal it must get. Rows are
// filled by position, so a new field in the middle would shift the values of every row. An empty
// host stands for a request with no Host to compare with, and an empty header list for a client
// that says nothing about itself.
struct Case {
  // Printed when the row fails; all rows run in one test, so this text is what tells them apart.
  const char* what;
  std::string method;
  Operation op;
  std::string host;
  // A list and not a map, because a name may come twice: two rows send two Cookie fields in one
  // request.
  Headers headers;
  // The refusal that wins, where a request breaks more than one rule. The cross-site image with
  // fetch metadata is both foreign and no navigation, and must get kForeign; a HEAD gets kHead
  // even with a Referer of this server.
  Refusal want;
};

// The two operations are judged by different rules: the same Chromium User-Agent without the page
// cookie is refused a delete but allowed an upload, and a Referer of this server without signs of
// a navigation stops a delete only.
constexpr Operation kDel = Operation::kDelete;
constexpr Operation kUp = Operation::kUpload;

// Makes a key with the same byte in every place. Equal fills give equal keys, which the last test
// uses to build a second cookie that must match kCookie.
PageCookie::Key keyOf(unsigned char fill) {
  PageCookie::Key key;
  key.fill(fill);
  return key;
}

// The server's side of the comparison: every row is judged against this cookie, whatever cookie
// its headers carry.
const PageCookie kCookie(keyOf(1));
// Differs from kCookie in both name and value. The rows use it once whole and once as its name
// with kCookie's value, so a check of the value alone would be caught.
const PageCookie kOtherKeys(keyOf(2));
// The Cookie field a browser sends back after a directory page set it.
const std::string kShown = kCookie.Name() + "=" + kCookie.Value();
// Starts with "Mozilla/", as does the Firefox text further down, and a delete from such a client
// needs the page cookie. The python-requests row has the same word later in its text and needs
// none, so finding it just anywhere is not enough.
const std::string kChromium =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

// What Chromium sends when the page's delete button is pressed, on a page it
// sends fetch metadata to (loopback, HTTPS) and on one it does not (a LAN
// address over plain HTTP).
const Headers kButtonWithMetadata = {{"Referer", "http://127.0.0.1:8100/music/"},
                                     {"Upgrade-Insecure-Requests", "1"},
                                     {"Sec-Fetch-Site", "same-origin"},
                                     {"Sec-Fetch-Mode", "navigate"},
                                     {"Sec-Fetch-User", "?1"},
                                     {"Sec-Fetch-Dest", "document"}};
// Without fetch metadata, Upgrade-Insecure-Requests is the one sign of a navigation left. The wget
// row sends a Referer of this server without it and gets kNotNavigation.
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

    // A browser's delete shows the page cookie; on a LAN name over plain HTTP
    // another site's no-referrer requests carry nothing else to tell them by.
    {"button on a LAN name, with the page cookie",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium},
      {"Referer", "http://share.test:8100/docs/"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Cookie", "theme=dark; " + kShown}},
     Refusal::kNone},
    {"button with fetch metadata and the page cookie", "GET", kDel, "127.0.0.1:8100",
     [] {
       // Works on a copy, as the shared list is const and also serves the row without a cookie.
       Headers h = kButtonWithMetadata;
       // The earlier fetch metadata rows name no User-Agent and pass without a cookie. Naming a
       // browser here makes the cookie count, so this row shows that both checks can be met
       // together.
       h.push_back({"User-Agent", kChromium});
       h.push_back({"Cookie", kShown});
       return h;
     }(),
     Refusal::kNone},
    {"the cookie in a field of its own, with blanks",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium}, {"Cookie", "a=b"}, {"Cookie", "  " + kShown + " ;"}},
     Refusal::kNone},
    {"no-referrer <img> on a LAN name",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium}, {"Accept", "image/avif,image/webp,image/apng,*/*;q=0.8"}},
     Refusal::kNoPageCookie},
    {"no-cors no-referrer fetch or frame",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium}, {"Accept", "*/*"}},
     Refusal::kNoPageCookie},
    {"scripted navigation with a no-referrer page",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium}, {"Upgrade-Insecure-Requests", "1"}},
     Refusal::kNoPageCookie},
    {"button pressed on a page loaded before the cookie existed",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
      {"Referer", "http://share.test:8100/docs/"},
      {"Upgrade-Insecure-Requests", "1"}},
     Refusal::kNoPageCookie},
    {"a cookie of another key",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium}, {"Cookie", kOtherKeys.Name() + "=" + kOtherKeys.Value()}},
     Refusal::kNoPageCookie},
    {"the right value under another name",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium}, {"Cookie", kOtherKeys.Name() + "=" + kCookie.Value()}},
     Refusal::kNoPageCookie},
    {"a value cut short, or longer",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium},
      {"Cookie", kShown.substr(0, kShown.size() - 1)},
      {"Cookie", kShown + "0"}},
     Refusal::kNoPageCookie},
    {"the name alone",
     "GET",
     kDel,
     "h",
     {{"User-Agent", kChromium}, {"Cookie", kCookie.Name()}},
     Refusal::kNoPageCookie},
    {"a client naming no browser needs no cookie",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", "python-requests/2.28 (compatible; like Mozilla/5.0)"}},
     Refusal::kNone},
    {"a browser's upload needs no cookie",
     "POST",
     kUp,
     "share.test:8100",
     {{"User-Agent", kChromium}, {"Origin", "http://share.test:8100"}},
     Refusal::kNone},
    {"another site's mark wins over the cookie",
     "GET",
     kDel,
     "share.test:8100",
     {{"User-Agent", kChromium}, {"Referer", "http://evil.test/"}, {"Cookie", kShown}},
     Refusal::kForeign},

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

// Each row gets a new Request, so no header is left over from the row before. A failed row is
// reported and the loop goes on to the next.
TEST(DeliberateRequest, Decision) {
  for (const Case& c : kCases) {
    httpd::Request r;
    r.method = c.method;
    r.host = c.host;
    // Add keeps fields of the same name side by side. The row with a value cut short and one too
    // long depends on it: both wrong cookies have to reach the decision in one request.
    for (const auto& [name, value] : c.headers) r.header.Add(name, value);
    EXPECT_EQ(deliberateRefusal(r, c.op, kCookie), c.want) << c.what;
  }
}

// Checks what a client is told after a refusal: status, header fields and the wording, which
// depends on the operation. kNotNavigation and kNoPageCookie are paired with deletes only, as no
// upload row in the table above ends in either.
TEST(DeliberateRequest, RefusalAnswers) {
  struct Answer {
    Refusal refusal;
    Operation op;
    int status;
  } answers[] = {
      {Refusal::kHead, kDel, 405},          {Refusal::kHead, kUp, 405},
      {Refusal::kForeign, kDel, 403},       {Refusal::kForeign, kUp, 403},
      {Refusal::kNotNavigation, kDel, 403}, {Refusal::kNoPageCookie, kDel, 403},
  };
  for (const Answer& a : answers) {
    // A new recorder for each answer, since the checks below look at the whole body and header.
    httpd::ResponseRecorder w;
    writeRefusal(w, a.refusal, a.op);
    const std::string& body = w.Body();
    EXPECT_EQ(w.Status(), a.status) << body;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    // A 405 answer has to list the allowed methods under HTTP. HEAD is not among them, being the
    // method refused here; a 403 is not about the method and must leave the field out.
    EXPECT_EQ(w.SentHeader().Get("Allow"), a.status == 405 ? "GET, POST" : "");
    // One line that tells how to do it instead.
    ASSERT_FALSE(body.empty());
    // The first line feed must be the last byte, so there is exactly one: in a body of 40 bytes it
    // is found at 39. The check for an empty body has to come first, because size() - 1 would then
    // wrap to npos, equal a failed find, and pass.
    EXPECT_EQ(body.find('\n'), body.size() - 1) << body;
    // An upload's answer must mention POST, a delete's the word "delete".
    EXPECT_NE(body.find(a.op == kUp ? "POST" : "delete"), std::string::npos) << body;
  }
  // kNone is no refusal, so writing it must leave the body empty.
  httpd::ResponseRecorder none;
  writeRefusal(none, Refusal::kNone, kDel);
  EXPECT_TRUE(none.Body().empty());
}

TEST(PageCookie, SetByThePageAndBoundToItsKey) {
  // Compares the full text, so the order of the attributes counts too. SameSite=Strict keeps
  // browsers from sending the cookie with another site's requests, which is what makes its absence
  // in the no-referrer rows telling. Path=/ makes it go along with deletes in every directory, and
  // HttpOnly hides it from scripts.
  EXPECT_EQ(kCookie.SetCookie(), kShown + "; Path=/; HttpOnly; SameSite=Strict");
  // The start of the name is fixed and the rest depends on the key, as the comparison with
  // kOtherKeys below shows.
  EXPECT_TRUE(kCookie.Name().starts_with("tallowbin-page-")) << kCookie.Name();
  // A digest of 32 bytes at two digits each gives 64 characters; the table's row with a wrong
  // length offers 63 and 65.
  EXPECT_EQ(kCookie.Value().size(), 64u);  // HMAC-SHA256, hexadecimal
  // The same key (another instance on the tree's key file) makes the same
  // cookie; another key (another share on this host) another name and value.
  const PageCookie again(keyOf(1));
  EXPECT_EQ(again.SetCookie(), kCookie.SetCookie());
  // Browsers don't keep cookies apart by port. With a common name, the page of one share would
  // overwrite the cookie of another share on the same host, and deletes from the first would then
  // be refused.
  EXPECT_NE(kOtherKeys.Name(), kCookie.Name());
  EXPECT_NE(kOtherKeys.Value(), kCookie.Value());
}

}  // namespace
}  // namespace tallowbin
