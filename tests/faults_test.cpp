// Faults around the real binary: clients that vanish, a server killed in the
// middle of an upload, running out of descriptors, slow and idle clients.
// Each test shows that nothing is lost or left behind and serving goes on.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/multipart_body.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBoundary = "faultsBoundary";

// How long a request may take while slow and idle clients hang on: a liveness
// bound, far above any normal answer time.
constexpr int kLivenessMs = kSanitized ? 10000 : 2000;

std::string postHead(const std::string& target, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
         "\r\nConnection: close\r\n\r\n";
}

int openDescriptors(pid_t pid) {
  return static_cast<int>(DirEntries("/proc/" + std::to_string(pid) + "/fd").size());
}

// The lowest descriptor number that process pid has free.
int lowestFreeDescriptor(pid_t pid) {
  std::vector<int> used;
  for (const std::string& name : DirEntries("/proc/" + std::to_string(pid) + "/fd")) {
    used.push_back(std::stoi(name));
  }
  std::sort(used.begin(), used.end());
  int n = 0;
  for (int fd : used) {
    if (fd != n) break;
    ++n;
  }
  return n;
}

// Closes with a reset, as a client that crashes or loses its network does.
void abortConnection(TestClient& c) {
  linger hard{1, 0};
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  c.Close();
}

class FaultsTest : public ServerTest {
 protected:
  // The server's standard error so far, for failure messages.
  std::string serverLog() {
    (void)Server().WaitForStderr("\x01", 200);  // drains the pipe; the byte never comes
    return Server().Stderr();
  }

  // The server's descriptor count once it has stopped changing: connections
  // that close linger for a moment.
  int steadyDescriptors() {
    int last = openDescriptors(Server().Pid());
    for (int same = 0, i = 0; same < 6 && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int n = openDescriptors(Server().Pid());
      same = n == last ? same + 1 : 0;
      last = n;
    }
    return last;
  }
  // Waits (bounded) until the server holds at most `target` descriptors, so
  // that connections still closing do not count as leaks.
  int settledDescriptors(int target) {
    int n = openDescriptors(Server().Pid());
    for (auto end = Clock::now() + std::chrono::seconds(5); n > target && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      n = openDescriptors(Server().Pid());
    }
    return n;
  }
};

TEST_F(FaultsTest, ClientsVanishingMidTransferLeakNothing) {
  const std::string big(4 << 20, 'b');
  ASSERT_TRUE(Root().WriteFile("big.bin", big));
  const std::string upload =
      httpd::testutil::FormBody(kBoundary, "vanished.bin", std::string(1 << 20, 'u'));
  const std::string uploadReq = postHead("/__upload__", upload.size()) + upload;
  const std::string downloadReq = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";

  // Rounds first until every thread has its malloc arena and stack cache, so
  // that what is measured is growth, not warming up.
  auto round = [&](int i) {
    TestClient up;
    ASSERT_FALSE(up.Connect(Port()));
    ASSERT_FALSE(up.Send(uploadReq.substr(0, uploadReq.size() / 2 + i)));
    if (i % 2) {
      abortConnection(up);
    } else {
      up.Close();
    }
    TestClient down;
    ASSERT_FALSE(down.Connect(Port()));
    ASSERT_FALSE(down.Send(downloadReq));
    std::string some;
    char buf[4096];
    ::recv(down.Fd(), buf, sizeof buf, 0);  // the download has begun
    if (i % 2) {
      abortConnection(down);
    } else {
      down.Close();
    }
  };
  for (int i = 0; i < 60; ++i) round(i);
  const int fdsBefore = steadyDescriptors();
  const long rssBefore = ResidentKiB(Server().Pid());

  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) round(i);

  const int fdsAfter = settledDescriptors(fdsBefore);
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors leaked over " << kRounds << " rounds";
  const long rssAfter = ResidentKiB(Server().Pid());
  if (!kSanitized) {
    EXPECT_LT(rssAfter - rssBefore, 8 * 1024)
        << "resident memory grew from " << rssBefore << " KiB to " << rssAfter << " KiB";
  }
  EXPECT_EQ(DirEntries(Root().Path()), (std::vector<std::string>{".tallowbin-key", "big.bin"}))
      << "an abandoned upload left a file";
  Response resp = Get("/big.bin");
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(resp.body == big);
  std::cout << "[ NOTE     ] " << kRounds << " vanished uploads and downloads: descriptors "
            << fdsBefore << " -> " << fdsAfter << ", VmRSS " << rssBefore << " -> " << rssAfter
            << " KiB\n";
}

TEST_F(FaultsTest, KilledMidUploadLeavesNoPartialFile) {
  ASSERT_TRUE(Root().MakeDir("music"));
  ASSERT_TRUE(Root().WriteFile("music/old.txt", "old"));
  const std::string content(8 << 20, 'k');
  const std::string body = httpd::testutil::FormBody(kBoundary, "partial.bin", content);
  TestClient client;
  ASSERT_FALSE(client.Connect(Port()));
  ASSERT_FALSE(client.Send(postHead("/music/__upload__", body.size())));
  ASSERT_FALSE(client.Send(body.substr(0, body.size() / 2)));
  // The server has read and written part of the content when it dies.
  const pid_t pid = Server().Pid();
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0, written = 0;
    while (io >> key >> value) {
      if (key == "wchar:") written = value;
    }
    if (written > 1 << 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_FALSE(Server().WaitExit(status));
  EXPECT_EQ(status, 128 + SIGKILL);
  client.Close();

  const std::vector<std::string> expected{"old.txt"};
  EXPECT_EQ(DirEntries(Root().Abs("music")), expected);
  // The page key is the server's own, made at start-up.
  EXPECT_EQ(DirEntries(Root().Path()), (std::vector<std::string>{".tallowbin-key", "music"}));

  // A new server on the same root shows nothing of the upload either.
  const std::string p = std::to_string(Port());
  ASSERT_FALSE(Server().Start({.args = {"-p", p, "-d", Root().Path()}}));
  ASSERT_FALSE(Server().WaitListening(Port()));
  Response listing = Get("/music/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body.find("partial"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("tallowbin-upload"), std::string::npos) << listing.body;
  EXPECT_EQ(Get("/music/partial.bin").status, 404);
  EXPECT_EQ(DirEntries(Root().Abs("music")), expected);

  // And the same upload, whole, now succeeds.
  TestClient again;
  ASSERT_FALSE(again.Connect(Port()));
  Response resp;
  ASSERT_FALSE(again.RoundTrip(postHead("/music/__upload__", body.size()) + body, resp));
  EXPECT_EQ(resp.status, 303);
  EXPECT_TRUE(httpd::testutil::ReadFile(Root().Abs("music/partial.bin")) == content);
}

// With every descriptor taken by connections in the middle of a request,
// there is no idle one to close for room: accept backs off and retries.
TEST_F(FaultsTest, OutOfDescriptorsBacksOffAndRecovers) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime fails without descriptors of its own";
  ASSERT_TRUE(Root().WriteFile("file.txt", "hello\n"));
  const pid_t pid = Server().Pid();
  const int before = steadyDescriptors();

  // Connections that each began a request, and the server holds them all.
  std::vector<std::unique_ptr<TestClient>> busy;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<TestClient>();
    ASSERT_FALSE(c->Connect(Port()));
    ASSERT_FALSE(c->Send("GET /file.txt HTTP/1.1\r\nHost: x\r\n"));
    busy.push_back(std::move(c));
  }
  for (auto end = Clock::now() + std::chrono::seconds(5);
       openDescriptors(pid) < before + 20 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // No room for any more: the limit bounds descriptor numbers, so it goes to
  // the lowest free one. The clients that come next are accepted only after
  // their bytes have arrived, so each is in the middle of a request too.
  ASSERT_GE(steadyDescriptors(), before + 20);
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low{static_cast<rlim_t>(lowestFreeDescriptor(pid)), old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // New clients, each beginning a request too, wait in the listen queue while
  // accept fails; the one a descriptor freed lets in holds on to it.
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (int i = 0; i < 30; ++i) {
    auto c = std::make_unique<TestClient>();
    ASSERT_FALSE(c->Connect(Port()));
    ASSERT_FALSE(c->Send("GET /file.txt HTTP/1.1\r\nHost: x\r\n"));
    waiting.push_back(std::move(c));
  }
  const std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(Port()) +
                             ": accept4: too many open files; retrying in ";
  EXPECT_FALSE(Server().WaitForStderr(prefix + "5ms\n", 5000));
  EXPECT_FALSE(Server().WaitForStderr(prefix + "10ms\n", 5000));
  EXPECT_FALSE(Server().WaitForStderr(prefix + "20ms\n", 5000)) << serverLog();
  // A request in progress still gets an answer (the file cannot be opened
  // without a descriptor, so an error one at worst).
  Response resp;
  base::Error err = busy[0]->RoundTrip("Connection: close\r\n\r\n", resp);
  ASSERT_FALSE(err) << err.Text() << "\n" << serverLog();
  EXPECT_TRUE(resp.status == 200 || resp.status == 500) << resp.status;

  // Once descriptors come back, the waiting ones are served, and so is a new
  // one; until the server has seen the busy ones go, a request may still find
  // no descriptor to open the file with.
  busy.clear();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0) << std::strerror(errno);
  for (auto& c : waiting) {
    c->SetTimeoutMs(5000);
    resp = {};
    err = c->RoundTrip("Connection: close\r\n\r\n", resp);
    ASSERT_FALSE(err) << err.Text() << "\n" << serverLog();
    EXPECT_TRUE(resp.status == 200 || resp.status == 500) << resp.status;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    resp = {};
    TestClient fresh;
    fresh.SetTimeoutMs(5000);
    ASSERT_FALSE(fresh.Connect(Port()));
    err = fresh.RoundTrip("GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n", resp);
    ASSERT_FALSE(err) << err.Text();
    if (resp.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "hello\n");
  EXPECT_TRUE(Server().Running());
  EXPECT_EQ(Server().Stderr().find("accept4: too many open files; retrying in 2s"),
            std::string::npos)
      << "the delay grew past 1s";
}

// A client that sends a byte a second, and thousands of idle connections, do
// not hold up anybody else.
TEST_F(FaultsTest, SlowAndIdleClientsDelayNobody) {
  ASSERT_TRUE(Root().WriteFile("file.txt", "hello\n"));
  // Both processes may keep as many descriptors as the hard limit allows.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit raised{lim.rlim_max, lim.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(::prlimit(Server().Pid(), RLIMIT_NOFILE, &raised, nullptr), 0);
  const int wanted = 10000;
  int idle =
      std::min<int>(wanted, static_cast<int>(std::min<rlim_t>(raised.rlim_cur, 1 << 20)) - 200);

  std::vector<std::unique_ptr<TestClient>> idlers;
  idlers.reserve(idle);
  for (int i = 0; i < idle; ++i) {
    auto c = std::make_unique<TestClient>();
    if (base::Error err = c->Connect(Port())) {
      // Out of local ports or kernel memory: go on with what fits.
      ASSERT_GE(i, 1000) << "connection " << i << ": " << err.Text();
      idle = i;
      break;
    }
    // Half say nothing, half stop in the middle of their request head.
    if (i % 2) {
      ASSERT_FALSE(c->Send("GET /file.txt HTTP/1.1\r\nHost: x\r\n"));
    }
    idlers.push_back(std::move(c));
  }
  if (idle < wanted) {
    std::cout << "[ NOTE     ] " << idle << " idle connections fit here, not " << wanted << "\n";
  }

  std::atomic<bool> stop{false};
  const std::string slowRequest = "GET /file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string slowUpload = httpd::testutil::FormBody(kBoundary, "slow.txt", "slow");
  const std::string slowUploadReq = postHead("/__upload__", slowUpload.size()) + slowUpload;
  auto trickle = [&](const std::string& raw, std::size_t keepHead) {
    TestClient c;
    if (c.Connect(Port())) return;
    if (c.Send(raw.substr(0, keepHead))) return;
    for (std::size_t i = keepHead; i < raw.size() && !stop; ++i) {
      if (c.Send(raw.substr(i, 1))) return;
      for (int t = 0; t < 10 && !stop; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  std::thread slowHead(trickle, slowRequest, 0);
  std::thread slowBody(trickle, slowUploadReq, slowUploadReq.size() - slowUpload.size());

  // Normal requests meanwhile, each with a generous bound.
  for (int i = 0; i < 20; ++i) {
    TestClient c;
    c.SetTimeoutMs(kLivenessMs);
    ASSERT_FALSE(c.Connect(Port()));
    Response resp;
    base::Error err = c.RoundTrip("GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n", resp);
    ASSERT_FALSE(err) << "request " << i << ": " << err.Text();
    EXPECT_EQ(resp.body, "hello\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // The idle ones are still served when they finish their requests.
  for (int i = 1; i < 40 && i < idle; i += 2) {
    Response resp;
    idlers[i]->SetTimeoutMs(kLivenessMs);
    base::Error err = idlers[i]->RoundTrip("\r\n", resp);
    ASSERT_FALSE(err) << "idle connection " << i << ": " << err.Text();
    EXPECT_EQ(resp.body, "hello\n");
  }
  stop = true;
  slowHead.join();
  slowBody.join();
  EXPECT_TRUE(Server().Running());
}

}  // namespace
}  // namespace tallowbin::e2e
