// Uploads and deletes against the real binary over loopback.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/child_process.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/tree_listing.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::ListTree;
using httpd::testutil::ReadFile;
using httpd::testutil::Response;
using httpd::testutil::TestClient;
using httpd::testutil::TreeDetail;

// The server keeps its page key in the root; no request sees it.
constexpr const char* kKey = ".tallowbin-key";

// The boundary and part headers that curl -F file=@NAME sends.
constexpr std::string_view kBoundary = "------------------------d74496d66958873e";

// The caller passes the byte length of the body it will append, because the server learns from
// Content-Length where the body ends. A test can then send fewer bytes than promised to act as a
// client that went away. The blank line at the end closes the headers, so the body must follow
// directly.
std::string postHead(const std::string& target, std::size_t length) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
         "Content-Length: " +
         std::to_string(length) +
         "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
         "\r\nConnection: close\r\n\r\n";
}

// Joins the head to a one-file form. The body is built first because the head has to state its
// size. Neither target nor filename is escaped here, so a test can pass "%2e%2e" or "../" and have
// those bytes sent as written.
std::string uploadRequest(const std::string& target, const std::string& filename,
                          const std::string& content) {
  std::string body = httpd::testutil::FormBody(kBoundary, filename, content);
  return postHead(target, body.size()) + body;
}

// Bytes whose offsets can be read back from them, with delimiter look-alikes.
std::string content(std::size_t n, char tag = 'a') {
  // Each round appends the current offset, the tag, and CRLF, two dashes and the first 20
  // characters of the boundary. Those 20 are all dashes, so a round starts like a real delimiter
  // and breaks off where the next offset begins. With tag 'a' the first piece is "0a" plus 24
  // bytes, 26 in all; the next starts with "26a" and ends at 53, where "53a" follows.
  std::string s;
  while (s.size() < n)
    s += std::to_string(s.size()) + tag + "\r\n--" + std::string(kBoundary.substr(0, 20));
  // The last round usually overshoots n, so the surplus is cut off. For n of 0 the loop never runs
  // and the result is empty.
  s.resize(n);
  return s;
}

// A directory beside the served root, removed with the test.
struct Beside {
  // The name shares the root's whole path as a prefix, so a check that only compares the start of
  // a path with the root would wrongly take this directory for part of it. For a root /tmp/x it is
  // /tmp/x-beside.
  explicit Beside(const std::string& root) : path(root + "-beside") {
    std::filesystem::create_directories(path + "/deep/er");
    std::ofstream(path + "/secret.txt") << "secret";
    std::ofstream(path + "/deep/er/f") << "f";
  }
  ~Beside() { std::filesystem::remove_all(path); }
  std::string path;
};

// Gives the tests a common starting tree: the key file, music/ and music/old.txt. The exact
// listings below are written against it, so a file added here would have to be added to them as
// well.
class UploadDeleteTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base must run first, since it makes the root that the next two lines write into. The
    // server is already running when they do.
    ServerTest::SetUp();
    ASSERT_TRUE(Root().MakeDir("music"));
    ASSERT_TRUE(Root().WriteFile("music/old.txt", "old"));
  }
  std::string R() const { return Root().Path(); }
};

TEST_F(UploadDeleteTest, CurlUploadStoresExactBytesAndRedirects) {
  // 3 MiB and 17 bytes, so the content is both large and not a round number of blocks. A lost or
  // repeated piece would shift the offsets written in it.
  const std::string data = content(3 * 1024 * 1024 + 17);
  // The name carries a directory part as a client might send it; only "song.mp3", what follows the
  // last slash, may be used.
  Response resp = RoundTrip(uploadRequest("/music/__upload__", "C:/photos/song.mp3", data));
  EXPECT_EQ(resp.status, 303);
  EXPECT_EQ(resp.header.Get("Location"), "/music/");
  EXPECT_EQ(ReadFile(Root().Abs("music/song.mp3")), data);
  // The full listing is compared, not just the new file, so a temporary file left behind by the
  // upload would also show up.
  EXPECT_EQ(ListTree(R()),
            (std::vector<std::string>{kKey, "music/", "music/old.txt", "music/song.mp3"}));

  resp = RoundTrip(uploadRequest("/__upload__", "top.txt", "top"));
  EXPECT_EQ(resp.status, 303);
  EXPECT_EQ(resp.header.Get("Location"), "/");
  EXPECT_EQ(ReadFile(Root().Abs("top.txt")), "top");
}

// A failure answers a status that says what happened, as plain text that
// names the URL path and never where the root lies.
TEST_F(UploadDeleteTest, FailedUploadsAnswerWithTheirStatusAndTextAndChangeNothing) {
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"missing directory", uploadRequest("/nosuch/__upload__", "a.txt", "x"), 404,
       "open /nosuch/a.txt: no such file or directory\n"},
      {"existing file", uploadRequest("/music/__upload__", "old.txt", "new"), 409,
       "/music/old.txt: already exists\n"},
      {"existing directory", uploadRequest("/__upload__", "music", "x"), 409,
       "open /music: is a directory\n"},
      {"not a form", "GET /music/__upload__ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400,
       "request Content-Type isn't multipart/form-data\n"},
      {"bad name", uploadRequest("/music/__upload__", "..", "x"), 400,
       "invalid file name \"..\"\n"},
  };
  // Taken once, before the first case, so that a change made by any case shows in the comparison
  // after it. It holds names only; the content of old.txt is checked separately after the loop.
  const auto before = ListTree(R());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response resp = RoundTrip(c.request);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(resp.body.find(R()), std::string::npos);
    EXPECT_EQ(ListTree(R()), before);
  }
  EXPECT_EQ(ReadFile(Root().Abs("music/old.txt")), "old");
}

// Every file of a form is stored; the answer names the ones that were not.
TEST_F(UploadDeleteTest, EveryFileOfAFormIsStoredAndLogged) {
  const std::string boundary(kBoundary);
  // Builds one file part without the closing delimiter, so several can be joined into one form
  // that ends with a single FormEnd.
  auto part = [&](const std::string& name, const std::string& data) {
    return httpd::testutil::FormFilePart(boundary, name, data);
  };
  std::string body =
      part("one.txt", "1") + part("two.txt", content(300000)) + httpd::testutil::FormEnd(boundary);
  Response resp = RoundTrip(postHead("/music/__upload__", body.size()) + body);
  EXPECT_EQ(resp.status, 303);
  EXPECT_EQ(resp.header.Get("Location"), "/music/");
  EXPECT_EQ(ReadFile(Root().Abs("music/one.txt")), "1");
  EXPECT_EQ(ReadFile(Root().Abs("music/two.txt")), content(300000));
  // An Error is true on failure, so EXPECT_FALSE here means that the text did arrive. The log is
  // waited for, as the answer can reach the test before the log line has been read. The size reads
  // "1 byte" but "300000 bytes", and the text stops before the client's port, which differs from
  // run to run.
  EXPECT_FALSE(Server().WaitForStderr("upload \"music/one.txt\": 1 byte from 127.0.0.1:", 5000));
  EXPECT_FALSE(
      Server().WaitForStderr("upload \"music/two.txt\": 300000 bytes from 127.0.0.1:", 5000));

  // The new name comes first and is stored, yet the two refusals after it still make the whole
  // answer a 409. The body has one line per refused file, in the order of the form, and does not
  // mention three.txt.
  body = part("three.txt", "3") + part("old.txt", "new") + part("one.txt", "again") +
         httpd::testutil::FormEnd(boundary);
  resp = RoundTrip(postHead("/music/__upload__", body.size()) + body);
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(resp.body, "/music/old.txt: already exists\n/music/one.txt: already exists\n");
  EXPECT_EQ(ReadFile(Root().Abs("music/three.txt")), "3");
  EXPECT_EQ(ReadFile(Root().Abs("music/old.txt")), "old");
  EXPECT_EQ(ReadFile(Root().Abs("music/one.txt")), "1");
}

// A browser sends '"' in a file name as %22; the file gets its own name.
TEST_F(UploadDeleteTest, ANameWithQuotesFromABrowserKeepsThem) {
  // The part is written by hand so that the file name goes out with the literal characters %22.
  // The CRLF after "hi" belongs to the delimiter that follows, so the stored content is two bytes
  // long.
  std::string body = "--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"say %22hi%22.txt\"\r\nContent-Type: text/plain\r\n\r\nhi\r\n" +
                     httpd::testutil::FormEnd(kBoundary);
  Response resp = RoundTrip(postHead("/music/__upload__", body.size()) + body);
  EXPECT_EQ(resp.status, 303) << resp.body;
  EXPECT_EQ(ReadFile(Root().Abs("music/say \"hi\".txt")), "hi");
}

// Scripts see failures: curl -f exits non-zero on every failed upload or
// delete, and zero when the operation was done.
TEST_F(UploadDeleteTest, CurlFailsOnAFailedUploadOrDelete) {
  const std::string curl = httpd::testutil::FindOnPath("curl");
  if (curl.empty())
    HTTPD_TESTUTIL_CANNOT_RUN("curl not installed (scripts/install-test-deps.sh installs it)");
  // Holds curl's input files, its saved answer and its log. It is a directory of its own, apart
  // from the served root, so these files do not mix with those being served.
  TempDir work;
  ASSERT_TRUE(work.WriteFile("old.txt", "new"));
  ASSERT_TRUE(work.WriteFile("fresh.txt", "fresh"));
  const std::string url = "http://127.0.0.1:" + std::to_string(Port());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;  // 22: curl -f saw an error status
  };
  // Order matters for the last two: the delete removes the fresh.txt that the upload before it
  // stored. The cases without -F are plain GET requests.
  const std::vector<Case> cases = {
      {"upload of an existing name",
       {"-F", "file=@" + work.Abs("old.txt"), url + "/music/__upload__"},
       22},
      {"upload into a missing directory",
       {"-F", "file=@" + work.Abs("old.txt"), url + "/nosuch/__upload__"},
       22},
      {"upload without a form", {url + "/music/__upload__"}, 22},
      {"delete of a missing entry", {url + "/music/nosuch/__delete__"}, 22},
      {"delete of the root", {url + "/__delete__"}, 22},
      {"upload", {"-F", "file=@" + work.Abs("fresh.txt"), url + "/music/__upload__"}, 0},
      {"delete", {url + "/music/fresh.txt/__delete__"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With -sS curl hides its progress but still prints errors, which go to curl.log and are shown
    // if the exit status is not the expected one. The answer itself goes to a file by -o.
    std::vector<std::string> argv = {curl, "-sS", "-f", "-o", work.Abs("answer")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    httpd::testutil::Child child;
    ASSERT_TRUE(child.Start(argv, "", work.Abs("curl.log")));
    EXPECT_EQ(child.Wait(30000), c.exit) << ReadFile(work.Abs("curl.log"));
  }
  EXPECT_EQ(ReadFile(Root().Abs("music/old.txt")), "old");
  EXPECT_FALSE(std::filesystem::exists(Root().Abs("music/fresh.txt")));
}

// A directory that even root may not change (immutable) refuses uploads and
// deletes with 403; the answer does not say where the root lies.
TEST_F(UploadDeleteTest, PermissionDeniedIsForbidden) {
  // Setting the immutable flag needs privilege, so other users skip the test. Under CI=true it
  // fails instead, so that a wrongly set up run cannot pass by leaving it out.
  if (::geteuid() != 0) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
      FAIL() << "making a directory immutable needs root, and CI runs every test";
    GTEST_SKIP() << "making a directory immutable needs root";
  }
  ASSERT_TRUE(Root().MakeDir("locked"));
  ASSERT_TRUE(Root().WriteFile("locked/keep.txt", "keep"));
  const std::string locked = Root().Abs("locked");
  // Reads the directory's flags, changes the one bit and writes them back, so that other flags set
  // on it survive. If reading fails, the && keeps the write from happening with flags that were
  // never filled in.
  auto setImmutable = [&](bool on) {
    int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  };
  if (!setImmutable(true))
    GTEST_SKIP() << "no immutable directories here: " << std::strerror(errno);
  // Clears the flag when the test body ends, also after a failed assertion. This has to happen
  // before the fixture removes the root, because entries of an immutable directory cannot be
  // deleted. It is declared after locked, which the lambda refers to, and is therefore destroyed
  // before it.
  struct Mutable {
    std::function<bool(bool)> set;
    ~Mutable() { set(false); }
  } undo{setImmutable};

  // The upload fails when the file is opened and the delete when the entry is unlinked, so the two
  // texts name different calls. Both use the URL path, while the log line checked at the end has
  // the path on disk.
  Response resp = RoundTrip(uploadRequest("/locked/__upload__", "new.txt", "x"));
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, "open /locked/new.txt: operation not permitted\n");
  resp = Get("/locked/keep.txt/__delete__");
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, "unlinkat /locked/keep.txt: operation not permitted\n");
  EXPECT_EQ(ListTree(locked), std::vector<std::string>{"keep.txt"});
  // The log says where on disk.
  EXPECT_FALSE(Server().WaitForStderr("in \"" + locked + "\"", 5000));
}

TEST_F(UploadDeleteTest, ClientGoneMidUploadLeavesNoFile) {
  const std::string body = httpd::testutil::FormBody(kBoundary, "gone.bin", content(1024 * 1024));
  // Content-Length counts the whole body, so the server still expects more when the shortened
  // request ends.
  const std::string request = postHead("/music/__upload__", body.size()) + body;
  // Everything but the closing delimiter: the content is whole, the form is not.
  const std::string cut = request.substr(0, request.size() - kBoundary.size() - 6);

  // Closing only the sending side tells the server that no more will come, while the client can
  // still read. That makes the error answer visible to the test.
  TestClient halfClosed;
  ASSERT_FALSE(halfClosed.Connect(Port()));
  ASSERT_FALSE(halfClosed.Send(cut));
  halfClosed.ShutdownWrite();
  Response resp;
  ASSERT_FALSE(halfClosed.ReadResponse(resp));
  EXPECT_EQ(resp.status, 400);
  EXPECT_TRUE(resp.body.starts_with("/music/gone.bin: ")) << resp.body;

  // This client closes fully about half way through the content, so there is no answer to read and
  // only the tree can be checked.
  TestClient closed;
  ASSERT_FALSE(closed.Connect(Port()));
  ASSERT_FALSE(closed.Send(cut.substr(0, cut.size() / 2)));
  closed.Close();

  // Nothing tells the test when the server notices the closed connection, so the tree is looked at
  // 20 times over about half a second. Even the first look, which may come while the upload is
  // still being given up, must find no partial file under a visible name.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ListTree(R()), (std::vector<std::string>{kKey, "music/", "music/old.txt"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(Get("/music/old.txt").body, "old");
}

TEST_F(UploadDeleteTest, RacingUploadsOfOneNameExactlyOneWins) {
  // The two contents differ in tag and in length, so a file mixed from both uploads would equal
  // neither of them.
  const std::string a = content(2 * 1024 * 1024, 'a');
  const std::string b = content(2 * 1024 * 1024 + 5, 'b');
  const std::string reqs[2] = {uploadRequest("/music/__upload__", "race.bin", a),
                               uploadRequest("/music/__upload__", "race.bin", b)};
  TestClient clients[2];
  // Both get past the existence test and stream most of their content before
  // either finishes.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(clients[i].Connect(Port()));
    ASSERT_FALSE(clients[i].Send(std::string_view(reqs[i]).substr(0, reqs[i].size() - 100)));
  }
  // The withheld 100 bytes include the closing delimiter, so neither upload could have been
  // completed before this point.
  for (int i = 0; i < 2; ++i)
    ASSERT_FALSE(clients[i].Send(std::string_view(reqs[i]).substr(reqs[i].size() - 100)));
  Response resps[2];
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(clients[i].ReadResponse(resps[i]));

  // Comparing the two "is 303" results for inequality demands exactly one winner: it fails if both
  // uploads succeed and also if both are refused.
  ASSERT_NE(resps[0].status == 303, resps[1].status == 303)
      << resps[0].status << " " << resps[0].body << " / " << resps[1].status << " "
      << resps[1].body;
  const int loser = resps[0].status == 303 ? 1 : 0;
  EXPECT_EQ(resps[loser].status, 409);
  EXPECT_EQ(resps[loser].body, "/music/race.bin: already exists\n");
  // When client 1 lost, the file must hold a, the content sent by client 0; otherwise it must hold
  // b.
  EXPECT_EQ(ReadFile(Root().Abs("music/race.bin")), loser == 1 ? a : b);
  EXPECT_EQ(ListTree(R()),
            (std::vector<std::string>{kKey, "music/", "music/old.txt", "music/race.bin"}));
}

TEST_F(UploadDeleteTest, FullFileSystemLeavesNoFileAndServingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  ASSERT_TRUE(Root().MakeDir("small"));
  const std::string mountPoint = Root().Abs("small");
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Unmounts before the fixture removes the root, which a mounted directory inside it would
  // hinder. MNT_DETACH takes the mount out of the tree at once, even if something on it is still
  // in use.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  // 2 MiB cannot fit into the 1 MiB file system, so the write fails part way through the content,
  // after the file has been opened.
  Response resp =
      RoundTrip(uploadRequest("/small/__upload__", "big.bin", content(2 * 1024 * 1024)));
  EXPECT_EQ(resp.status, 507);
  EXPECT_EQ(resp.body, "write /small/big.bin: no space left on device\n");
  EXPECT_EQ(ListTree(mountPoint), std::vector<std::string>{});

  // The space is given back: a file that fits goes in.
  const std::string fits = content(600 * 1024);
  // 600 KiB fits only if the space taken by the failed upload was released, since that upload had
  // filled the 1 MiB.
  resp = RoundTrip(uploadRequest("/small/__upload__", "fits.bin", fits));
  EXPECT_EQ(resp.status, 303);
  EXPECT_EQ(ReadFile(mountPoint + "/fits.bin"), fits);
  EXPECT_EQ(Get("/music/old.txt").body, "old");
}

TEST_F(UploadDeleteTest, TraversalReachesNothingOutsideTheRoot) {
  // A directory beside the root, which no request may touch.
  const std::string sibling = std::filesystem::path(R()).filename().string() + "-beside";
  // The sibling's last path component goes into the requests, while this full path is used to look
  // at the disk. For a root /tmp/x they are "x-beside" and "/tmp/x-beside".
  const std::string beside = R() + "-beside";
  ASSERT_TRUE(std::filesystem::create_directory(beside));
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{beside};
  { std::ofstream(beside + "/keep") << "keep"; }

  // The ways out that are tried: ".." with encoded dots, ".." followed by an encoded slash, and a
  // path inside the submitted file name, each aimed at the sibling. The last request asks to
  // delete the root's parent.
  const std::vector<std::string> requests = {
      uploadRequest("/%2e%2e/" + sibling + "/__upload__", "x", "x"),
      uploadRequest("/..%2F" + sibling + "%2F__upload__", "x", "x"),
      uploadRequest("/music/__upload__", "../../" + sibling + "/x", "x"),
      uploadRequest("/music/__upload__", "..%2F..%2F" + sibling + "%2Fy", "y"),
      "GET /%2e%2e/" + sibling +
          "/keep/__delete__ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /..%2F" + sibling +
          "%2Fkeep%2F__delete__ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /..%2F__delete__ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(req.substr(0, req.find('\r')));
    // The answer is not checked, because not every request here is refused: the third one properly
    // stores x in music/. What counts is the state of the disk after each.
    RoundTrip(req);
    EXPECT_EQ(ListTree(beside), std::vector<std::string>{"keep"});
    EXPECT_TRUE(std::filesystem::exists(R() + "/music/old.txt"));
  }
  // A submitted name is cut at its last "/" and lands in the URL's directory.
  EXPECT_EQ(ReadFile(R() + "/music/x"), "x");
  // Dropping the ".." and keeping the rest would have made an entry with the sibling's name inside
  // the root.
  EXPECT_FALSE(std::filesystem::exists(R() + "/" + sibling));
}

// A stored marker name would make every link to the file run an operation;
// the page key is the server's own. Neither is stored, and the key is never
// served, listed or deleted.
TEST_F(UploadDeleteTest, MarkerNamesAndThePageKeyAreNeverStoredServedOrDeleted) {
  const std::string key = ReadFile(Root().Abs(kKey));
  ASSERT_EQ(key.size(), 32u);
  // Taken with contents, so that an upload overwriting the key would be noticed even though the
  // list of names stayed the same.
  const auto before = ListTree(R(), TreeDetail::kContents);
  for (const std::string name : {"__delete__", "C:/photos/__upload__", ".tallowbin-key"}) {
    SCOPED_TRACE(name);
    for (const std::string target : {"/__upload__", "/music/__upload__"}) {
      Response resp = RoundTrip(uploadRequest(target, name, "planted"));
      EXPECT_NE(resp.status, 303) << resp.body;
      // In the root the key file does exist, so an ordinary name check would answer "already
      // exists" and give its presence away. The name has to be refused for what it is.
      EXPECT_EQ(resp.body.find("already exists"), std::string::npos) << resp.body;
    }
  }
  EXPECT_EQ(Get("/.tallowbin-key").status, 404);
  EXPECT_NE(Get("/.tallowbin-key/__delete__").status, 303);
  const Response page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("tallowbin-key"), std::string::npos) << page.body;
  EXPECT_EQ(ListTree(R(), TreeDetail::kContents), before);
}

TEST_F(UploadDeleteTest, DeletesAnswerWithRedirectsOrErrors) {
  ASSERT_TRUE(Root().MakeDir("music/sub"));
  ASSERT_TRUE(Root().MakeDir("music/sub/deeper"));
  ASSERT_TRUE(Root().WriteFile("music/sub/deeper/f", "f"));
  ASSERT_EQ(::symlink("nowhere", Root().Abs("music/dangling").c_str()), 0);
  struct Case {
    const char* what;
    std::string target;
    int status;
    std::string location, body, gone;
  };
  // The cases run in order on one tree. The first three empty music/, and the last deletes music/
  // itself, so it must come after the missing entry that expects music/ to be there. A successful
  // delete redirects to the parent directory of what was removed.
  const std::vector<Case> cases = {
      {"a file", "/music/old.txt/__delete__", 303, "/music/", "", "music/old.txt"},
      {"a tree", "/music/sub/__delete__", 303, "/music/", "", "music/sub"},
      {"a dangling link", "/music/dangling/__delete__", 303, "/music/", "", "music/dangling"},
      {"a missing entry", "/music/nosuch/__delete__", 404, "",
       "lstat /music/nosuch: no such file or directory\n", ""},
      {"the root", "/__delete__", 403, "", "refusing to delete the root directory\n", ""},
      {"the last directory", "/music/__delete__", 303, "/", "", "music"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response resp = Get(c.target);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.header.Get("Location"), c.location);
    if (c.status != 303) {
      EXPECT_EQ(resp.body, c.body);
      EXPECT_EQ(resp.body.find(R()), std::string::npos);
    }
    if (!c.gone.empty()) {
      // symlink_status looks at the link itself. A plain exists() follows it and would report the
      // dangling link as gone even before the delete.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Root().Abs(c.gone))));
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(R()));
  EXPECT_EQ(Get("/").status, 200);
}

// Whoever runs the server can tell who changed what: one line per upload,
// delete and failure, and none for an ordinary read.
TEST_F(UploadDeleteTest, OperationsAreLoggedWithTheirClient) {
  ASSERT_TRUE(Root().MakeDir("music/sub"));
  ASSERT_TRUE(Root().WriteFile("music/sub/a", "a"));
  EXPECT_EQ(RoundTrip(uploadRequest("/music/__upload__", "song.mp3", "12345")).status, 303);
  EXPECT_EQ(Get("/music/sub/__delete__").status, 303);
  EXPECT_EQ(Get("/music/nosuch/__delete__").status, 404);
  // The final true says that only a head is to be read, since an answer to HEAD has no body. A
  // delete by HEAD is refused with 405, and the file is still there at the end.
  EXPECT_EQ(RoundTrip("HEAD /music/old.txt/__delete__ HTTP/1.1\r\nHost: x\r\nConnection: "
                      "close\r\n\r\n",
                      true)
                .status,
            405);
  EXPECT_EQ(Get("/music/old.txt").status, 200);
  // The delete of music/sub counts 2 entries, the directory and the file a in it. The expected
  // texts stop at the colon after the address because the client's port varies.
  const std::vector<std::string> lines = {
      "upload \"music/song.mp3\": 5 bytes from 127.0.0.1:",
      "delete \"music/sub\": 2 entries from 127.0.0.1:",
      "delete \"music/nosuch/__delete__\" failed from 127.0.0.1:",
      "\"lstat /music/nosuch: no such file or directory\" in \"" + R() + "/music/nosuch\"",
      "delete \"music/old.txt/__delete__\" failed from 127.0.0.1:",
  };
  for (const std::string& line : lines) EXPECT_FALSE(Server().WaitForStderr(line, 5000)) << line;
  // The refused HEAD is logged as "music/old.txt/__delete__", where no quote follows ".txt". A
  // match would therefore mean that the plain read had been logged.
  EXPECT_EQ(Server().Stderr().find("music/old.txt\""), std::string::npos) << Server().Stderr();
  EXPECT_TRUE(std::filesystem::exists(Root().Abs("music/old.txt")));
}

TEST_F(UploadDeleteTest, LinksThatLeadOutsideTheRootReachNothing) {
  Beside beside(R());
  ASSERT_EQ(::symlink(beside.path.c_str(), Root().Abs("link-out").c_str()), 0);
  // A relative link is resolved from the directory that holds it. From music/, the first ".."
  // gives the root and the second its parent, where the sibling lies.
  ASSERT_EQ(::symlink(("../../" + std::filesystem::path(beside.path).filename().string()).c_str(),
                      Root().Abs("music/rel-out").c_str()),
            0);
  const std::string outside = ": leads outside the served directory\n";
  struct Case {
    const char* what;
    std::string request, body;
  };
  const std::vector<Case> cases = {
      {"delete a file", "GET /link-out/secret.txt/__delete__ HTTP/1.1\r\nHost: x\r\n\r\n",
       "lstat /link-out/secret.txt" + outside},
      {"delete a tree", "GET /link-out/deep/__delete__ HTTP/1.1\r\nHost: x\r\n\r\n",
       "lstat /link-out/deep" + outside},
      {"delete through a relative link",
       "GET /music/rel-out/deep/er/__delete__ HTTP/1.1\r\nHost: x\r\n\r\n",
       "lstat /music/rel-out/deep/er" + outside},
      {"upload", uploadRequest("/link-out/__upload__", "x", "x"), "open /link-out/x" + outside},
      {"upload below the link", uploadRequest("/link-out/deep/__upload__", "x", "x"),
       "open /link-out/deep/x" + outside},
  };
  const auto before = ListTree(beside.path, TreeDetail::kContents);
  const auto rootBefore = ListTree(R());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response resp = RoundTrip(c.request);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(ListTree(beside.path, TreeDetail::kContents), before);
    EXPECT_EQ(ListTree(R()), rootBefore);
  }
  // The links themselves are entries of the root, removed like any other.
  EXPECT_EQ(Get("/link-out/__delete__").status, 303);
  // Deleting link-out removed the link and did not follow it into the directory it points to.
  EXPECT_EQ(ListTree(beside.path, TreeDetail::kContents), before);
}

// serverHolds tells whether process pid has a file open whose name holds part.
bool serverHolds(pid_t pid, const std::string& part) {
  std::error_code ec;
  // Entries of /proc/PID/fd are links to the open files. Errors go to ec instead of being thrown,
  // because the server may close a descriptor between the listing and the reading of its link;
  // such an entry is passed over.
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(UploadDeleteTest, DirectorySwappedForALinkMidUploadKeepsTheFileInTheRoot) {
  Beside beside(R());
  ASSERT_TRUE(Root().MakeDir("drop"));
  const std::string data = content(2 * 1024 * 1024);
  const std::string request = uploadRequest("/drop/__upload__", "a.bin", data);
  const std::size_t half = request.size() / 2;
  TestClient client;
  ASSERT_FALSE(client.Connect(Port()));
  ASSERT_FALSE(client.Send(std::string_view(request).substr(0, half)));
  // The server is writing the body once it holds its temporary file.
  for (int i = 0; i < 500 && !serverHolds(Server().Pid(), R() + "/drop/"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above lasts up to about 5 seconds. The slash after "drop" matters: a descriptor of
  // the directory itself ends in "/drop" and would not match, so a match means a file inside it.
  ASSERT_TRUE(serverHolds(Server().Pid(), R() + "/drop/"));
  const auto before = ListTree(beside.path, TreeDetail::kContents);
  // The directory keeps its identity under the new name, while the old name now leads outside the
  // root. Finishing the upload by looking up /drop again would put the file into the sibling; it
  // must end up in drop-moved instead.
  std::filesystem::rename(Root().Abs("drop"), Root().Abs("drop-moved"));
  std::filesystem::create_directory_symlink(beside.path, Root().Abs("drop"));

  ASSERT_FALSE(client.Send(std::string_view(request).substr(half)));
  Response resp;
  ASSERT_FALSE(client.ReadResponse(resp));
  EXPECT_EQ(resp.status, 303) << resp.body;
  EXPECT_EQ(ListTree(beside.path, TreeDetail::kContents), before);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two contents of 2 MiB.
  EXPECT_TRUE(ReadFile(Root().Abs("drop-moved/a.bin")) == data);
}

TEST_F(UploadDeleteTest, DeletesATreeDeeperThanAnyPathWhileServingOthers) {
  constexpr int kDepth = 100000;
  ASSERT_TRUE(Root().MakeDir("deep"));
  int fd = ::open(Root().Abs("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The tree is built one level at a time relative to an open directory, since its full path of
  // some 200000 characters is far beyond what a system call accepts. The parent is closed once the
  // child is open, so at most two of these descriptors are open at a time.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << i;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0) << "level " << i;
  }
  // If the file could not be made, openat gives -1 and close fails on it, so this one check covers
  // both calls.
  ASSERT_EQ(::close(::openat(fd, "leaf.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
  ::close(fd);

  // The other client's connection is served by another loop than the delete's.
  TestClient other;
  ASSERT_FALSE(other.Connect(Port()));
  const std::string get = "GET /music/old.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  Response resp;
  // A first exchange makes sure that this connection is being served before the delete starts. The
  // request has no "Connection: close", so the same connection can be used again below.
  ASSERT_FALSE(other.RoundTrip(get, resp));

  TestClient deleter;
  // Generous: removing 100000 levels takes a minute or more on a busy machine.
  deleter.SetTimeoutMs(400000);
  ASSERT_FALSE(deleter.Connect(Port()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(deleter.Send("GET /deep/__delete__ HTTP/1.1\r\nHost: x\r\n\r\n"));
  // With one serving loop only, the other client would wait for the delete.
  for (int i = 0; i < 20 && std::thread::hardware_concurrency() > 1; ++i) {
    // These reads run while the delete is under way and must be answered without waiting for it.
    // They are left out on a machine with one processor, and also where hardware_concurrency gives
    // 0 because the number is unknown.
    ASSERT_FALSE(other.RoundTrip(get, resp));
    EXPECT_EQ(resp.body, "old");
  }
  ASSERT_FALSE(deleter.ReadResponse(resp));
  const auto took = std::chrono::steady_clock::now() - start;
  // The text is cut to 300 characters because an error could name a path deep in the tree.
  EXPECT_EQ(resp.status, 303) << resp.body.substr(0, 300);
  EXPECT_EQ(resp.header.Get("Location"), "/");
  EXPECT_FALSE(std::filesystem::exists(Root().Abs("deep")));
  // The duration is only recorded in the test report; the one limit on it is the client's timeout
  // of 400 seconds.
  RecordProperty(
      "delete_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(Get("/music/old.txt").body, "old");
}

}  // namespace
}  // namespace tallowbin::e2e
