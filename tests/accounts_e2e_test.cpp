// Accounts and rights through the real binary over loopback: the start-up
// refusals and warning, real uploads and deletes by each right, limits that
// encoded paths cannot escape, reload on SIGHUP and on a change of the file,
// and the throttle.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/hash_maker_test_util.h"
#include "httpd/testing/multipart_body.h"
#include "server_fixture.h"
#include "tallowbin/basic_auth_test_util.h"

namespace tallowbin::e2e {
namespace {

using accounts::testing::MakeHash;
using httpd::testutil::Response;
using httpd::testutil::TestClient;
using tallowbin::testing::BasicAuth;

// Builds the raw text of one HTTP/1.1 request. An empty user leaves out the Authorization header,
// which is how the tests act as an anonymous client. The default password is the one Line hashes
// for its accounts. Whatever is passed as extra must be whole header lines ending in CRLF, since
// it is pasted in just before the blank line that ends the headers.
std::string request(std::string_view method, std::string_view target, std::string_view user,
                    std::string_view password = "pw", std::string_view extra = "",
                    std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  if (!user.empty()) r += "Authorization: " + BasicAuth(user, password) + "\r\n";
  r += extra;
  // A POST states its length even when the body is empty, so the server is told of a zero-length
  // body; a GET without a body gets no such header.
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// The directory must end in a slash, because the action name is appended as is: "/photos/" gives
// "/photos/__upload__". The boundary "B" has to be the same in the body and in the Content-Type
// header. The uploaded content is four bytes long, a count that the log check in
// UploadAndDeleteByRight relies on.
std::string upload(std::string_view dir, std::string_view name, std::string_view user) {
  const std::string body = httpd::testutil::FormBody("B", name, "data");
  return request("POST", std::string(dir) + "__upload__", user, "pw",
                 "Content-Type: " + httpd::testutil::FormContentType("B") + "\r\n", body);
}

// AccountsTest serves a tree with /photos and /secret under four accounts:
// reader (read), uploader (upload), admin (all) and lim (all in /photos).
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.Ok() && files_.Ok());
    ASSERT_TRUE(root_.MakeDir("photos") && root_.MakeDir("secret"));
    ASSERT_TRUE(root_.WriteFile("photos/a.txt", "a") && root_.WriteFile("secret/s.txt", "s"));
    // The target is relative to photos, so photos/out leads to /secret: a way out of the subtree
    // that lim is limited to.
    ASSERT_TRUE(root_.Symlink("../secret", "photos/out"));
    // The server is not started here, so a test can still replace the accounts file or run a
    // process of its own before calling Serve.
    WriteAccounts(Line("reader", "read") + Line("uploader", "upload") + Line("admin", "") +
                  Line("lim", "all@/photos"));
  }

  // Makes one line of the accounts file, name:hash or name:hash:right. With an empty right the
  // second colon goes too, and such an account is unrestricted: admin is written this way and may
  // delete.
  static std::string Line(std::string_view name, std::string_view right) {
    return std::string(name) + ":" + MakeHash("$5$", "pw") + (right.empty() ? "" : ":") +
           std::string(right) + "\n";
  }
  // The file lies in a directory of its own, outside the served tree.
  void WriteAccounts(const std::string& text) { ASSERT_TRUE(files_.WriteFile("accounts", text)); }

  // Returns once the port accepts connections, so a test can send at once. It must run after the
  // accounts file is in place.
  void Serve(std::vector<std::string> more = {}) {
    port_ = FreePort();
    std::vector<std::string> args = {"-p",         std::to_string(port_), "-d",
                                     root_.Path(), "-accounts",           files_.Abs("accounts")};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_FALSE(server_.Start({.args = args}));
    ASSERT_FALSE(server_.WaitListening(port_)) << server_.Stderr();
  }

  // Opens a new connection for every request, so no connection state carries over between calls. A
  // HEAD response has headers but no body to wait for, which is why RoundTrip is told of it. A
  // failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a value.
  Response Send(const std::string& raw) {
    TestClient client;
    Response resp;
    base::Error err = client.Connect(port_);
    if (!err) err = client.RoundTrip(raw, resp, raw.starts_with("HEAD"));
    EXPECT_FALSE(err) << err.Text();
    return resp;
  }

  TempDir root_;
  TempDir files_;
  Process server_;
  std::uint16_t port_ = 0;
};

TEST_F(AccountsTest, StartUpRefusalsEndWithStatus2) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"a plain-text password", "# the team\nann:hunter2\n", {}, "accounts:2: "},
      {"an unknown right", Line("ann", "write"), {}, "accounts:1: "},
      {"an unknown anonymous right",
       Line("ann", ""),
       {"-anonymous", "guest"},
       "invalid value \"guest\" for anonymous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAccounts(c.file);
    std::vector<std::string> args = {"-p",         "0",         "-d",
                                     root_.Path(), "-accounts", files_.Abs("accounts")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process proc;
    ASSERT_FALSE(proc.Start({.args = args}));
    int status = -1;
    ASSERT_FALSE(proc.WaitExit(status));
    EXPECT_EQ(status, 2);
    EXPECT_NE(proc.Stderr().find(c.message), std::string::npos) << proc.Stderr();
    // The refusal must point to the bad line without repeating the password written there.
    EXPECT_EQ(proc.Stderr().find("hunter2"), std::string::npos) << proc.Stderr();
    EXPECT_EQ(proc.Stderr().find("Serving"), std::string::npos) << proc.Stderr();
  }
}

TEST_F(AccountsTest, PlainHttpWarningOnlyWithAccounts) {
  Serve();
  ASSERT_FALSE(server_.WaitForStderr("warning: accounts over plain HTTP")) << server_.Stderr();
  Process plain;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(plain.Start(
      {.args = {"-p", std::to_string(port), "-d", root_.Path(), "-anonymous", "read"}}));
  ASSERT_FALSE(plain.WaitListening(port));
  // Waits for the start-up output first; otherwise the check for a missing warning could pass just
  // because nothing had been printed yet.
  ASSERT_FALSE(plain.WaitForStderr("Serving"));
  EXPECT_EQ(plain.Stderr().find("plain HTTP"), std::string::npos) << plain.Stderr();
}

// Real uploads and deletes by each right; the log names the accounts.
TEST_F(AccountsTest, UploadAndDeleteByRight) {
  Serve();
  struct stat st;
  // An account that lacks the right gets 403, while a request without credentials gets 401. The
  // stat below shows that neither left a file behind.
  EXPECT_EQ(Send(upload("/photos/", "r.txt", "reader")).status, 403);
  EXPECT_EQ(Send(upload("/photos/", "r.txt", "")).status, 401);
  EXPECT_NE(::stat(root_.Abs("photos/r.txt").c_str(), &st), 0);
  EXPECT_EQ(Send(upload("/photos/", "u.txt", "uploader")).status, 303);
  EXPECT_EQ(::stat(root_.Abs("photos/u.txt").c_str(), &st), 0);
  // The upload right does not include deleting, not even a file the same account has just
  // uploaded.
  EXPECT_EQ(Send(request("GET", "/photos/u.txt/__delete__", "uploader")).status, 403);
  EXPECT_EQ(::stat(root_.Abs("photos/u.txt").c_str(), &st), 0);
  EXPECT_EQ(Send(request("GET", "/photos/u.txt/__delete__", "admin")).status, 303);
  EXPECT_NE(::stat(root_.Abs("photos/u.txt").c_str(), &st), 0);
  EXPECT_EQ(Send(request("GET", "/photos/a.txt", "reader")).body, "a");

  ASSERT_FALSE(server_.WaitForStderr("delete \"photos/u.txt\": 1 entry from 127.0.0.1:"));
  const std::string& log = server_.Stderr();
  EXPECT_NE(log.find("by \"uploader\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("upload \"photos/u.txt\": 4 bytes from 127.0.0.1:"), std::string::npos) << log;
  // The reason is logged as a quoted string, so the quotes around the path inside it appear with
  // backslashes.
  EXPECT_NE(log.find("by \"reader\": \"needs the upload right at \\\"/photos\\\"\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("pw"), std::string::npos) << log;
}

// However a path is written, a limited account gets nothing outside its
// subtree: encoded slashes and dots are decoded and cleaned (a redirect)
// before the right is looked up, and a link is followed to where it leads.
TEST_F(AccountsTest, LimitsHoldForEncodedPathsAndLinks) {
  Serve();
  // Shows first that lim's login and right work, so the 403s below come from the limit and not
  // from a failed login.
  EXPECT_EQ(Send(request("GET", "/photos/a.txt", "lim")).body, "a");
  for (const char* target :
       {"/secret/s.txt", "/photos/../secret/s.txt", "/photos/..%2Fsecret%2Fs.txt",
        "/photos%2F..%2Fsecret/s.txt", "/photos/%2e%2e/secret/s.txt", "/photos/out/s.txt",
        "/photos//out/s.txt", "/photos/out%2Fs.txt"}) {
    SCOPED_TRACE(target);
    Response r = Send(request("GET", target, "lim"));
    // Follow the cleaning redirect, as a client would.
    for (int hops = 0; r.status == 301 && hops < 3; ++hops)
      r = Send(request("GET", std::string(r.header.Get("Location")), "lim"));
    // After three hops the loop gives up, so an endless redirect would still be a 301 here and
    // fail.
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.body.find("\ns"), std::string::npos);
  }
}

// Keep-alive requests with the same credentials: all answered on one
// connection.
TEST_F(AccountsTest, KeepAliveWithCredentials) {
  Serve();
  // One client serves the whole loop, unlike Send, which would reconnect for each request.
  TestClient client;
  ASSERT_FALSE(client.Connect(port_));
  for (int i = 0; i < 20; ++i) {
    Response resp;
    ASSERT_FALSE(client.RoundTrip(request("GET", "/photos/a.txt", "admin"), resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "a");
  }
}

TEST_F(AccountsTest, ReloadOnHangupAndOnChange) {
  Serve();
  EXPECT_EQ(Send(request("GET", "/photos/a.txt", "new")).status, 401);

  // In place, so only a hangup or the watch can tell.
  WriteAccounts(Line("new", "read"));
  ASSERT_EQ(::kill(server_.Pid(), SIGHUP), 0);
  // The signal is handled asynchronously, so the log line has to be seen before the new accounts
  // are tried.
  ASSERT_FALSE(server_.WaitForStderr("accounts: read 1 account from")) << server_.Stderr();
  EXPECT_EQ(Send(request("GET", "/photos/a.txt", "new")).status, 200);
  // The new file replaces the old set rather than adding to it.
  EXPECT_EQ(Send(request("GET", "/photos/a.txt", "admin")).status, 401) << "a removed account";

  // A bad file: the old accounts stay, and the log says why.
  WriteAccounts("new:hunter2\n");
  ASSERT_EQ(::kill(server_.Pid(), SIGHUP), 0);
  ASSERT_FALSE(server_.WaitForStderr("; the accounts read before stay")) << server_.Stderr();
  EXPECT_NE(server_.Stderr().find(files_.Abs("accounts") + ":1: "), std::string::npos);
  EXPECT_EQ(server_.Stderr().find("hunter2"), std::string::npos) << server_.Stderr();
  EXPECT_EQ(Send(request("GET", "/photos/a.txt", "new")).status, 200);

  // A change with no signal: seen within a second or two.
  WriteAccounts(Line("new", "read") + Line("other", "read"));
  // The count of 2 sets this line apart from the "1 account" line already in the log, so the wait
  // cannot be met by the earlier reload.
  ASSERT_FALSE(server_.WaitForStderr("accounts: read 2 accounts from", 5000)) << server_.Stderr();
  EXPECT_EQ(Send(request("GET", "/photos/a.txt", "other")).status, 200);
}

TEST_F(AccountsTest, TooManyFailuresGet429) {
  Serve();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Send(request("GET", "/photos/", "admin", "guess")).status, 401);
  for (int i = 0; i < 2; ++i) {
    // The password is right this time: after ten failures even a valid login is held off.
    const Response r = Send(request("GET", "/photos/", "admin", "pw"));
    EXPECT_EQ(r.status, 429);
    EXPECT_FALSE(r.header.Get("Retry-After").empty());
  }
  ASSERT_FALSE(server_.WaitForStderr("login: 10 failed attempts from 127.0.0.1 within a minute"));
  const std::string& log = server_.Stderr();
  // The first and last matches at the same position mean a single line, so the two refused
  // requests above added none.
  EXPECT_EQ(log.find("login:"), log.rfind("login:")) << "logged once: " << log;
}

// The read-only share in one setting: pages and files, no form, no buttons,
// no changes; no accounts file, so no warning and no login.
TEST(ReadOnlyShare, AnonymousRead) {
  TempDir root;
  ASSERT_TRUE(root.Ok() && root.WriteFile("a.txt", "a"));
  Process server;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(server.Start(
      {.args = {"-p", std::to_string(port), "-d", root.Path(), "-anonymous", "read"}}));
  ASSERT_FALSE(server.WaitListening(port));
  // Uses EXPECT because the lambda returns the response.
  auto send = [&](const std::string& raw) {
    TestClient client;
    Response resp;
    EXPECT_FALSE(client.Connect(port));
    EXPECT_FALSE(client.RoundTrip(raw, resp));
    return resp;
  };
  const Response page = send(request("GET", "/", ""));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<form"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("__delete__"), std::string::npos) << page.body;
  // Anonymous requests beyond the read right get 401, where a logged-in reader gets 403.
  EXPECT_EQ(send(request("GET", "/a.txt/__delete__", "")).status, 401);
  EXPECT_EQ(send(upload("/", "b.txt", "")).status, 401);
  struct stat st;
  EXPECT_EQ(::stat(root.Abs("a.txt").c_str(), &st), 0);
}

}  // namespace
}  // namespace tallowbin::e2e
