// Real clients that follow every link (wget's mirror and spider modes), HEAD
// requests, requests other sites make a browser send, and the README's
// reverse proxy: none of them may change the tree; direct requests still do.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/tree_listing.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

namespace fs = std::filesystem;
using httpd::testutil::Response;
using httpd::testutil::TestClient;

// Every entry under dir with what it holds.
using Snapshot = std::vector<std::string>;
// Snapshots are compared as vectors, so two are equal only when they hold the same entries with
// the same contents in the same order.
Snapshot snapshot(const fs::path& dir) {
  return httpd::testutil::ListTree(dir, httpd::testutil::TreeDetail::kContents);
}

// The target goes into the request line as it stands, so blanks must already be written as %20.
// Each header line in extra has to end in \r\n, since the Connection line follows it directly.
std::string rawGet(const std::string& target, const std::string& host,
                   const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

// Content-Length is taken from the finished body, and the boundary "b" in the header has to match
// the one given to FormBody. An accepted upload leaves planted.html in the target directory.
std::string rawUpload(const std::string& target, const std::string& host,
                      const std::string& extra) {
  const std::string body = httpd::testutil::FormBody("b", "planted.html", "<p>planted</p>");
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Fixture for tests that compare the served tree with its state at the end of SetUp. Tools get
// their working directories and logs under work_, not under Root(), so that what they write does
// not count as a change to the tree.
class CrawlerSafetyTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Nested directories, names with blanks and beyond ASCII, an empty
    // directory and a directory whose name is the delete marker.
    for (const char* dir : {"music", "music/live sets", "music/live sets/2019", "fotos",
                            "fotos/été ☀", "fotos/été ☀/日本", "empty", "fotos/__delete__"})
      ASSERT_TRUE(Root().MakeDir(dir)) << dir;
    // The contents vary as well: 70000 bytes in one file, bytes that are not valid UTF-8 in
    // another. The name with & and < is reached by a crawler only if the page escapes it properly
    // in its link.
    const std::pair<const char*, std::string> files[] = {
        {"readme.txt", "top level\n"},
        {"music/song one.mp3", std::string(70000, 's')},
        {"music/live sets/set list.txt", "a\nb\n"},
        {"music/live sets/2019/encore.flac", std::string(5000, '\x7f')},
        {"fotos/été ☀/plage.jpg", "\xff\xd8\xff jpeg-ish"},
        {"fotos/été ☀/日本/東京.txt", "東京\n"},
        {"fotos/a&b <c>.txt", "markup in the name\n"},
    };
    for (const auto& [rel, bytes] : files) ASSERT_TRUE(Root().WriteFile(rel, bytes)) << rel;
    // Taken last, after every file is written: anything added to the tree later counts as a
    // change.
    before_ = snapshot(Root().Path());
  }

  // The port is part of the value, so a Referer or Origin built from Url() names the same host and
  // port as the Host header.
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Url(const std::string& path = "/") const { return "http://" + Host() + path; }
  void ExpectTreeUnchanged() const { EXPECT_EQ(snapshot(Root().Path()), before_); }

  // Runs a tool to its end in dir; its output lands in dir/../NAME.log.
  int Run(std::vector<std::string> argv, const std::string& dir) {
    // dir must exist already, because the child starts in it. The log lies beside dir rather than
    // inside, which keeps it out of a snapshot of what the tool downloaded.
    Child child;
    const std::string log = dir + ".log";
    // -1 stands for a tool that could not be started as well as for one killed after 60 seconds.
    // In the first case log_ keeps the text of the run before.
    if (!child.Start(std::move(argv), dir, log)) return -1;
    const int status = child.Wait(60000);
    // Read only once the tool has ended, so its output is complete. Start truncates the log, so a
    // second run in the same dir does not see the first one's output.
    log_ = httpd::testutil::ReadFile(log);
    return status;
  }

  Snapshot before_;
  // Standard output and standard error together, from the latest run that started.
  std::string log_;
  TempDir work_;
};

TEST_F(CrawlerSafetyTest, WgetMirrorDeletesNothingAndGetsEveryFile) {
  const std::string wget = findOnPath("wget");
  if (wget.empty()) GTEST_SKIP() << "wget not installed (scripts/install-deps.sh installs it)";
  const std::string out = work_.Abs("mirror");
  ASSERT_TRUE(fs::create_directory(out));
  // -nH leaves out the directory named after the host, so paths under out line up with those in
  // before_. robots=off makes wget follow links that robots rules would have it skip.
  const int status =
      Run({wget, "-r", "-np", "-nH", "-e", "robots=off", "--tries=1", "--timeout=10", Url()}, out);
  // 8: some answers were errors, the refused delete links.
  EXPECT_TRUE(status == 0 || status == 8) << status << "\n" << log_;
  ExpectTreeUnchanged();

  const Snapshot mirror = snapshot(out);
  // The check goes one way: each served file must be in the mirror with equal contents, while
  // extra files, such as the directory pages wget saves, are allowed.
  for (const std::string& entry : before_) {
    if (entry.ends_with("/ dir")) continue;
    EXPECT_NE(std::find(mirror.begin(), mirror.end(), entry), mirror.end())
        << entry << ": not downloaded as it is\n"
        << log_;
  }
}

TEST_F(CrawlerSafetyTest, WgetSpiderDeletesNothing) {
  const std::string wget = findOnPath("wget");
  if (wget.empty()) GTEST_SKIP() << "wget not installed (scripts/install-deps.sh installs it)";
  const std::string out = work_.Abs("spider");
  ASSERT_TRUE(fs::create_directory(out));
  // Spider mode keeps no files, so there is no mirror to compare; the log has to show how far wget
  // went.
  const int status = Run({wget, "--spider", "-r", "-np", "-nH", "-e", "robots=off", "--tries=1",
                          "--timeout=10", Url()},
                         out);
  EXPECT_TRUE(status == 0 || status == 8) << status << "\n" << log_;
  // It did walk the tree: the deepest file was checked.
  EXPECT_NE(log_.find("encore.flac"), std::string::npos) << log_;
  ExpectTreeUnchanged();
}

TEST_F(CrawlerSafetyTest, HeadNeverUploadsOrDeletes) {
  for (const std::string target : {"/music/song%20one.mp3/__delete__", "/music/__delete__",
                                   "/fotos/__delete__/", "/music/__upload__"}) {
    SCOPED_TRACE(target);
    // An answer to HEAD has no body even when its headers give a length, so the client must be
    // told not to wait for one.
    Response resp = RoundTrip(
        "HEAD " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n",
        /*headOnly=*/true);
    EXPECT_EQ(resp.status, 405);
    EXPECT_EQ(resp.header.Get("Allow"), "GET, POST");
  }
  ExpectTreeUnchanged();
}

// Each case shows its foreign origin differently: by fetch metadata, by Referer alone, or by
// Origin. The navigation case has the server's address but port 1, so it is refused only if the
// port is compared too.
TEST_F(CrawlerSafetyTest, OtherSitesRequestsChangeNothing) {
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"cross-site <img>, fetch metadata",
       rawGet("/music/__delete__", Host(),
              "Referer: http://other.test/\r\nSec-Fetch-Site: cross-site\r\n"
              "Sec-Fetch-Mode: no-cors\r\n")},
      {"cross-site <img>, plain HTTP LAN",
       rawGet("/readme.txt/__delete__", Host(), "Referer: http://other.test/page.html\r\n")},
      {"cross-site link, navigation",
       rawGet("/readme.txt/__delete__", Host(),
              "Referer: http://127.0.0.1:1/\r\nUpgrade-Insecure-Requests: 1\r\n")},
      {"cross-site form upload", rawUpload("/music/__upload__", Host(),
                                           "Origin: http://other.test\r\n"
                                           "Referer: http://other.test/\r\n")},
      {"upload from an opaque origin", rawUpload("/__upload__", Host(), "Origin: null\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Response resp = RoundTrip(c.request);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(resp.body.starts_with("refused: ")) << resp.body;
    // The first newline must be the last character, which makes the body a single line: "refused:
    // x\n" has 11 characters and its newline at index 10. An empty body would pass here, as both
    // sides would be npos, but fails the check above.
    EXPECT_EQ(resp.body.find('\n'), resp.body.size() - 1) << resp.body;
  }
  ExpectTreeUnchanged();
}

TEST_F(CrawlerSafetyTest, RefusalOfAMarkerDirectoryIsACleanAnswer) {
  // /fotos/__delete__/ is a directory page and a delete request at once; the
  // refusal comes without the page head in front of it.
  Response resp =
      RoundTrip(rawGet("/fotos/__delete__/", Host(), "Referer: " + Url("/fotos/") + "\r\n"));
  // The Referer is this server's own page, unlike those of the foreign sites above, and the
  // request is still refused.
  EXPECT_EQ(resp.status, 403);
  EXPECT_TRUE(resp.body.starts_with("refused: ")) << resp.body;
  EXPECT_EQ(resp.body.find('\n'), resp.body.size() - 1) << resp.body;
  ExpectTreeUnchanged();
}

TEST_F(CrawlerSafetyTest, DirectRequestsStillUploadAndDelete) {
  const std::string curl = findOnPath("curl");
  if (curl.empty()) GTEST_SKIP() << "curl not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(work_.WriteFile("new song.mp3", "fresh bytes"));
  const std::string dir = work_.Abs("curl");
  ASSERT_TRUE(fs::create_directory(dir));

  // -o drops the body and -w prints the status, so log_ is exactly three digits. -sS silences the
  // progress meter, which would land in the same log, and without -L curl stops at the redirect
  // instead of following it.
  EXPECT_EQ(Run({curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                 "file=@" + work_.Abs("new song.mp3"), Url("/music/__upload__")},
                dir),
            0);
  EXPECT_EQ(log_, "303");
  EXPECT_EQ(httpd::testutil::ReadFile(Root().Abs("music/new song.mp3")), "fresh bytes");

  EXPECT_EQ(Run({curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                 Url("/music/live%20sets/__delete__")},
                dir),
            0);
  EXPECT_EQ(log_, "303");
  // The directory was not empty: the one request removes it with its set list and the nested 2019
  // directory, and leaves its sibling alone.
  EXPECT_FALSE(fs::exists(Root().Abs("music/live sets")));
  EXPECT_TRUE(fs::exists(Root().Abs("music/song one.mp3")));
}

// The README's nginx block, with the port of this test's server.
std::string readmeProxyBlock(std::uint16_t port) {
  const char* source = std::getenv("TALLOWBIN_SOURCE_DIR");  // set by ctest
  const std::string readme =
      httpd::testutil::ReadFile(std::string(source ? source : ".") + "/README.md");
  const std::size_t start = readme.find("location / {");
  if (start == std::string::npos) return "";
  // The first closing brace ends the block, so the README's location block must not contain
  // another one.
  const std::size_t end = readme.find('}', start);
  std::string block = readme.substr(start, end + 1 - start);
  // Must match the address in the README to the letter; otherwise the result is "" and the test
  // that uses it fails at its first assertion on the block.
  const std::string upstream = "http://127.0.0.1:8100";
  const std::size_t at = block.find(upstream);
  if (at == std::string::npos) return "";
  return block.replace(at, upstream.size(), "http://127.0.0.1:" + std::to_string(port));
}

TEST_F(CrawlerSafetyTest, ThroughTheReadmesNginxTheButtonsStillWork) {
  const std::string nginx = findOnPath("nginx");
  if (nginx.empty())
    GTEST_SKIP() << "nginx not installed (scripts/install-deps.sh installs nginx-light)";
  const std::string block = readmeProxyBlock(Port());
  ASSERT_FALSE(block.empty()) << "README.md has no nginx block proxying to 127.0.0.1:8100";
  // $http_host passes on the Host header as the client sent it, port included, whereas nginx's
  // $host leaves the port out.
  ASSERT_NE(block.find("$http_host"), std::string::npos) << block;

  // nginx's own config, pid, logs and temporary files, all in one directory;
  // one process, no workers to switch users.
  const std::string dir = work_.Abs("nginx");
  ASSERT_TRUE(fs::create_directory(dir));
  const std::uint16_t port = FreePort();
  // With daemon off nginx stays in the process that Child started, so killing that pid really ends
  // it.
  std::string conf = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " +
                     dir +
                     "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += "  " + std::string(temp) + "_temp_path " + dir + "/" + temp + ";\n";
  conf +=
      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    " + block + "\n  }\n}\n";
  { std::ofstream(dir + "/nginx.conf") << conf; }
  // Its destructor stops nginx on every way out of the test, including a failed assertion.
  Child proxy;
  ASSERT_TRUE(proxy.Start({nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                          dir, dir + ".log"));
  TestClient probe;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Connect gives an error until nginx listens, so this retries every 20 ms and gives up after 10
  // seconds with both logs in the message.
  while (probe.Connect(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << httpd::testutil::ReadFile(dir + ".log") << httpd::testutil::ReadFile(dir + "/error.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  probe.Close();

  // Opens a new connection for each request, because the raw requests ask for it to be closed.
  // EXPECT is used since ASSERT cannot return from a lambda that yields a value; after an error
  // the caller gets a response that was not completely read.
  auto viaProxy = [&](const std::string& raw) {
    TestClient client;
    Response resp;
    base::Error err = client.Connect(port);
    if (!err) err = client.RoundTrip(raw, resp);
    EXPECT_FALSE(err) << err.Text();
    return resp;
  };
  // What a browser sends for the page at the proxy's address: the Referer and
  // Origin carry the proxy's port, which must reach the server in Host.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string page = "http://" + host + "/music/";

  Response resp = viaProxy(rawUpload("/music/__upload__", host,
                                     "Origin: http://" + host + "\r\nReferer: " + page + "\r\n"));
  EXPECT_EQ(resp.status, 303) << resp.body;
  EXPECT_TRUE(fs::exists(Root().Abs("music/planted.html")));

  // Unlike the upload, this GET carries no Origin: the Referer with the proxy's port and the
  // navigation header are what it has to show.
  resp = viaProxy(rawGet("/music/song%20one.mp3/__delete__", host,
                         "Referer: " + page + "\r\nUpgrade-Insecure-Requests: 1\r\n"));
  EXPECT_EQ(resp.status, 303) << resp.body;
  EXPECT_FALSE(fs::exists(Root().Abs("music/song one.mp3")));

  // Another site's request still cannot through the proxy.
  resp = viaProxy(rawGet("/readme.txt/__delete__", host, "Referer: http://other.test/\r\n"));
  EXPECT_EQ(resp.status, 403) << resp.body;
  EXPECT_TRUE(fs::exists(Root().Abs("readme.txt")));
}

}  // namespace
}  // namespace tallowbin::e2e
