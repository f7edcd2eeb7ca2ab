// WebDAV clients against the real binary with -dav, over loopback: the litmus
// suite, rclone copying a tree in and out, and davfs2 mounting the share.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/test_client.h"
#include "httpd/testing/tree_listing.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

namespace fs = std::filesystem;
using httpd::testutil::ListTree;
using httpd::testutil::TreeDetail;

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A client the test needs and cannot have: skipped on a developer's machine,
// a failure in CI, which runs every test.
#define UNAVAILABLE(why)                                       \
  do {                                                         \
    if (inCI()) FAIL() << (why) << ", and CI runs every test"; \
    GTEST_SKIP() << (why);                                     \
  } while (0)

bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// shell runs a command line with sh, its output into the file out; the exit status.
int shell(const std::string& command, const std::string& out) {
  const int status = std::system((command + " >'" + out + "' 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A tree with the names clients get wrong: beyond ASCII, blanks and every
// character a URL gives a meaning, an empty file and one of many buffers.
void makeOddTree(const TempDir& dir, const std::string& top) {
  dir.MakeDir(top);
  dir.MakeDir(top + "/Ünïcode dir");
  dir.MakeDir(top + "/Ünïcode dir/深い");
  dir.MakeDir(top + "/odd");
  dir.WriteFile(top + "/Ünïcode dir/深い/ファイル.txt", "日本語\n");
  dir.WriteFile(top + "/odd/a b&c;d=e+f,g@h$i.txt", "a\n");
  dir.WriteFile(top + "/odd/what?#%25%.txt", "q\n");
  dir.WriteFile(top + "/odd/it's \"quoted\" <tag> [x] {y}.md", "x\n");
  dir.WriteFile(top + "/odd/~tilde !bang", "t\n");
  dir.WriteFile(top + "/empty", "");
  std::string big;
  for (std::uint64_t i = 0; big.size() < 3 * 1024 * 1024; ++i)
    big += std::to_string(i * 7919) + ",";
  dir.WriteFile(top + "/big.bin", big);
}

class DavClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.Ok() && work_.Ok());
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      Process::Options opts;
      opts.args = {"-p", std::to_string(port_), "-d", root_.Path(), "-dav"};
      ASSERT_FALSE(server_.Start(opts));
      if (!server_.WaitListening(port_)) return;
      server_.Stop();
    }
    FAIL() << "the server did not listen";
  }

  // Under the sanitizers, a fault the clients set off shows in the server's standard error.
  void TearDown() override {
    server_.Stop();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(server_.Stderr().find(report), std::string::npos) << server_.Stderr();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  TempDir root_;  // served
  TempDir work_;  // the clients' side
  Process server_;
  std::uint16_t port_ = 0;
};

// Every write a client makes, and every one refused, is a line of the log.
TEST_F(DavClients, OperationLogRecordsEachWrite) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  auto send = [&](const std::string& head, const std::string& body = "") {
    httpd::testutil::TestClient c;
    httpd::testutil::Response resp;
    EXPECT_FALSE(c.Connect(port_));
    EXPECT_FALSE(c.RoundTrip(head + host + "Content-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body,
                             resp));
    return resp.status;
  };
  EXPECT_EQ(send("MKCOL /docs HTTP/1.1\r\n"), 201);
  EXPECT_EQ(send("PUT /docs/a%20b.txt HTTP/1.1\r\n", "hello"), 201);
  EXPECT_EQ(send("COPY /docs/a%20b.txt HTTP/1.1\r\nDestination: /docs/c.txt\r\n"), 201);
  EXPECT_EQ(send("MOVE /docs/c.txt HTTP/1.1\r\nDestination: /d.txt\r\n"), 201);
  EXPECT_EQ(send("DELETE /docs HTTP/1.1\r\n"), 204);
  EXPECT_EQ(send("DELETE / HTTP/1.1\r\n"), 403);
  EXPECT_EQ(send("PUT /x.txt HTTP/1.1\r\nOrigin: http://evil.example\r\n", "x"), 403);
  for (const char* line :
       {"mkcol \"docs\" from 127.0.0.1:", "upload \"docs/a b.txt\": 5 bytes from 127.0.0.1:",
        "copy \"docs/a b.txt\" to \"docs/c.txt\" from 127.0.0.1:",
        "move \"docs/c.txt\" to \"d.txt\" from 127.0.0.1:",
        "delete \"docs\": 2 entries from 127.0.0.1:", "delete \"\" failed from 127.0.0.1:",
        "put \"x.txt\" failed from 127.0.0.1:"})
    EXPECT_FALSE(server_.WaitForStderr(line, 5000)) << line << "\n" << server_.Stderr();
}

TEST_F(DavClients, LitmusPassesEverySuite) {
  if (!haveTool("litmus")) UNAVAILABLE("litmus is not installed (scripts/install-test-deps.sh)");
  const std::string out = work_.Abs("litmus.out");
  const int status = shell("cd '" + work_.Path() + "' && timeout 300 litmus " + Url(), out);
  const std::string report = readFile(out);
  EXPECT_EQ(status, 0) << report;
  for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
    const std::string head = std::string("<- summary for `") + suite + "': of ";
    const std::size_t at = report.find(head);
    ASSERT_NE(at, std::string::npos) << suite << " did not run:\n" << report;
    const std::string line = report.substr(at, report.find('\n', at) - at);
    EXPECT_NE(line.find(" 0 failed. 100.0%"), std::string::npos) << line;
  }
  // A warning is a test passed only in part (a wrong status, a missing header).
  EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
}

TEST_F(DavClients, RcloneCopiesATreeInAndOutUnchanged) {
  if (!haveTool("rclone")) UNAVAILABLE("rclone is not installed (scripts/install-test-deps.sh)");
  makeOddTree(work_, "in");
  const std::string remote = "':webdav,url='\"'\"'" + Url() + "'\"'\"':share'";
  const std::string log = work_.Abs("rclone.out");
  ASSERT_EQ(shell("rclone --config /dev/null copy '" + work_.Abs("in") + "' " + remote, log), 0)
      << readFile(log);
  const auto sent = ListTree(work_.Abs("in"), TreeDetail::kContents);
  EXPECT_EQ(ListTree(root_.Abs("share"), TreeDetail::kContents), sent);
  ASSERT_EQ(shell("rclone --config /dev/null copy " + remote + " '" + work_.Abs("out") + "'", log),
            0)
      << readFile(log);
  EXPECT_EQ(ListTree(work_.Abs("out"), TreeDetail::kContents), sent);
  // No temporary file of the server's is left in the tree.
  for (const std::string& e : ListTree(root_.Path()))
    EXPECT_EQ(e.find(".tallowbin-upload-"), std::string::npos) << e;
}

TEST_F(DavClients, Davfs2MountGivesTheSameTree) {
  if (::geteuid() != 0) UNAVAILABLE("mounting with davfs2 needs root");
  if (!haveTool("mount.davfs") || ::access("/dev/fuse", R_OK | W_OK) != 0)
    UNAVAILABLE("davfs2 or /dev/fuse is missing (scripts/install-test-deps.sh)");
  // davfs2 drops to its own user, which must reach its cache.
  ::chmod(work_.Path().c_str(), 0755);
  work_.MakeDir("cache");
  ::chmod(work_.Abs("cache").c_str(), 0777);
  work_.MakeDir("mnt");
  // buf_size: davfs2 1.6 answers a directory read with EINVAL without it on
  // kernels whose FUSE reads 32 KiB at a time. No credentials are asked for.
  work_.WriteFile("davfs2.conf",
                  "ask_auth 0\nuse_locks 1\ndelay_upload 0\nbuf_size 64\ncache_dir " +
                      work_.Abs("cache") + "\n");
  const std::string mnt = work_.Abs("mnt");
  const std::string mount = "timeout 60 mount -t davfs " + Url() + " '" + mnt + "' -o conf='" +
                            work_.Abs("davfs2.conf") + "'";
  const std::string log = work_.Abs("davfs2.out");
  ASSERT_EQ(shell(mount, log), 0) << readFile(log);
  struct Unmount {
    std::string mnt;
    ~Unmount() { std::system(("umount '" + mnt + "' >/dev/null 2>&1").c_str()); }
  } unmount{mnt};

  makeOddTree(work_, "in");
  // The same changes on the mount and on a local copy.
  const std::string steps =
      "cp -r in/. T/tree && mv 'T/tree/Ünïcode dir' T/tree/renamed && "
      "mv T/tree/empty T/tree/odd/moved && rm -r T/tree/odd";
  auto on = [&](const std::string& top) {
    std::string s = steps;
    for (std::size_t at; (at = s.find("T/")) != std::string::npos;) s.replace(at, 1, top);
    return s;
  };
  work_.MakeDir("expected");
  work_.MakeDir("expected/tree");
  ASSERT_EQ(shell("cd '" + work_.Path() + "' && " + on("expected"), log), 0) << readFile(log);
  ASSERT_EQ(shell("cd '" + work_.Path() + "' && mkdir mnt/tree && " + on("mnt"), log), 0)
      << readFile(log);
  ASSERT_EQ(shell("ls -l '" + mnt + "/tree' '" + mnt + "/tree/renamed'", log), 0) << readFile(log);
  const std::string listing = readFile(log);
  EXPECT_NE(listing.find("big.bin"), std::string::npos) << listing;
  EXPECT_NE(listing.find("深い"), std::string::npos) << listing;
  const auto expected = ListTree(work_.Abs("expected/tree"), TreeDetail::kContents);
  EXPECT_EQ(ListTree(mnt + "/tree", TreeDetail::kContents), expected);
  // Unmounting writes back whatever davfs2 still holds.
  ASSERT_EQ(shell("umount '" + mnt + "'", log), 0) << readFile(log);
  EXPECT_EQ(ListTree(root_.Abs("tree"), TreeDetail::kContents), expected);
}

}  // namespace
}  // namespace tallowbin::e2e
