// Clients that stop halfway hold memory in the server while it waits for
// them: an upload's buffers, compressed output they do not read. Each kind
// has one budget for all connections; thousands of such clients stay within
// it while others are served, and the memory goes back once they leave. A
// HEAD costs only its head.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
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

constexpr long kBudgetKiB = 64 * 1024;
constexpr long kSettledKiB = 16 * 1024;  // how near idle the server comes back

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// raiseDescriptors lets this process and the server keep `need` descriptors,
// as far as the hard limit allows; false when it does not allow so many.
bool raiseDescriptors(pid_t server, rlim_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < need) return false;
  rlimit raised{lim.rlim_max, lim.rlim_max};
  return ::setrlimit(RLIMIT_NOFILE, &raised) == 0 &&
         ::prlimit(server, RLIMIT_NOFILE, &raised, nullptr) == 0;
}

// connectTo opens a non-blocking connection to the server; a receive buffer
// given is set before connecting, so that the window it offers stays small.
int connectTo(std::uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// cpuTicks is the user and system time process pid has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses: utime and
  // stime are the 12th and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stol(field);
    if (i == 13) stime = std::stol(field);
  }
  return utime + stime;
}

// writeText writes a text file of mib MiB that compresses about as well as
// prose does, to a third or a quarter.
bool writeText(const std::string& path, int mib) {
  static const char* const kWords[] = {"the",   "share", "of",    "a",      "folder", "upload",
                                       "every", "file",  "reads", "slowly", "client", "server",
                                       "and",   "its",   "page",  "delete", "stalls", "budget"};
  std::string block;
  unsigned x = 12345;
  while (block.size() < (1u << 20)) {
    x = x * 1103515245u + 12345u;
    block += kWords[(x >> 16) % std::size(kWords)];
    block += (x >> 8) % 11 == 0 ? "\n" : " ";
    if ((x >> 4) % 7 == 0) block += std::to_string(x % 1000);
  }
  block.resize(1u << 20);
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return out.good();
}

class MemoryBudgetsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(Root().WriteFile("file.txt", "hello\n"));
  }

  // Stalled runs clients (made by open, then left alone) against the server,
  // while others keep asking for a small file, and checks the server's
  // resident size: within the budget and the allowance while they stall, and
  // back near idle a few seconds after they close. Idle is measured after a
  // first such round: the serving threads keep what they reuse for every
  // request (a stack, the request's buffers, a deflate state) for a few
  // dozen tasks each, which a first crowd makes them reach. cutOff counts the
  // clients the server cut off; told is what each of them must have been
  // told first (empty: nothing).
  void Stalled(int clients, long allowanceKiB, const std::function<int()>& open,
               std::string_view told, int& cutOff) {
    if (!raiseDescriptors(Server().Pid(), static_cast<rlim_t>(clients) + 500)) {
      if (inCI()) {
        ADD_FAILURE() << "the descriptor limit allows no " << clients << " connections";
      } else {
        GTEST_SKIP() << "the descriptor limit allows no " << clients << " connections";
      }
      return;
    }
    // The server settles first: its loops and pool have served a crowd.
    const long cold = ResidentKiB(Server().Pid());
    {
      std::vector<int> warm;
      for (int i = 0; i < clients; ++i) warm.push_back(open());
      std::this_thread::sleep_for(std::chrono::seconds(3));
      for (int fd : warm) ::close(fd);
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    const long idle = ResidentKiB(Server().Pid());

    std::atomic<bool> stalling{true};
    std::atomic<int> probes{0};
    std::thread prober([&] {
      while (stalling) {
        Response resp;
        base::Error err = httpd::testutil::Get(Port(), "/file.txt", resp);
        EXPECT_FALSE(err) << "a request among the stalled clients: " << err.Text();
        EXPECT_EQ(resp.body, "hello\n");
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<int> fds;
    long peak = 0;
    auto sample = [&] { peak = std::max(peak, ResidentKiB(Server().Pid()) - idle); };
    for (int i = 0; i < clients; ++i) {
      int fd = open();
      ASSERT_GE(fd, 0) << "client " << i << ": " << std::strerror(errno);
      fds.push_back(fd);
      if (i % 100 == 0) sample();
    }
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sample();
    }
    const int probed = probes.load();
    stalling = false;
    prober.join();

    // Cut off is what the server has closed; what it said first is looked
    // at in place.
    cutOff = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLRDHUP) == 0) continue;
      ++cutOff;
      if (told.empty()) continue;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
      const std::string answer(buf, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      EXPECT_NE(answer.find(told), std::string::npos) << answer.substr(0, 300);
    }
    for (int fd : fds) ::close(fd);
    long settled = 0;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      settled = ResidentKiB(Server().Pid()) - idle;
      if (settled < kSettledKiB) break;
    }
    EXPECT_GT(probed, 0) << "nobody else was answered";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's own memory (held-back frees, shadow) swamps the figures;
    // there only the answers count.
    (void)allowanceKiB;
#else
    EXPECT_LT(peak, kBudgetKiB + allowanceKiB) << "KiB over idle while they stalled";
    EXPECT_LT(settled, kSettledKiB) << "KiB over idle after they closed";
#endif
    std::cerr << clients << " stalled clients: idle " << idle - cold
              << " KiB over the first start, resident growth at most " << peak << " KiB, "
              << settled << " KiB after they closed; " << cutOff << " cut off, " << probed
              << " requests served meanwhile\n";
    Response resp;
    EXPECT_FALSE(httpd::testutil::Get(Port(), "/file.txt", resp));
    EXPECT_EQ(resp.body, "hello\n");
  }
};

// Each client sends an upload's head, the part's header and some bytes of
// the file, then nothing: a few, or nearly all that one buffer of each stage
// (receiving, parsing the form, filling the file's buffer) takes. The upload
// buffers of all of them count in one budget; past it the largest holder is
// cut off.
TEST_F(MemoryBudgetsTest, StalledUploadsStayWithinTheirBudget) {
  constexpr std::string_view kBoundary = "stalledUploadBoundary";
  struct Case {
    std::size_t sent;
    // What a connection costs besides its buffers (socket, coroutine stack,
    // the head's buffer), the allocator's slack, and with a buffer's worth
    // of the file, the pages that the uploads cut off had touched by then.
    long allowanceKiB;
  };
  for (const Case& tc : {Case{1000, 48 * 1024}, Case{60000, 64 * 1024}}) {
    const std::size_t sent = tc.sent;
    SCOPED_TRACE("each sent " + std::to_string(sent) + " bytes of its file");
    const std::string body =
        httpd::testutil::FormFileHead(kBoundary, "big.bin") + std::string(sent, 'u');
    const std::string raw = "POST /__upload__ HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                            httpd::testutil::FormContentType(kBoundary) +
                            "\r\nContent-Length: 100000000\r\n\r\n" + body;
    int cutOff = 0;
    Stalled(
        2000, tc.allowanceKiB,
        [&] {
          int fd = connectTo(Port());
          if (fd >= 0 && ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != ssize_t(raw.size())) {
            ::close(fd);
            return -1;
          }
          return fd;
        },
        "upload buffers are full", cutOff);
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_GT(cutOff, 0) << "2000 stalled uploads fit the budget: is it counted?";
    // Nothing was stored: the uploads were never finished (the page key is
    // the server's own).
    EXPECT_EQ(DirEntries(Root().Path()), (std::vector<std::string>{".tallowbin-key", "file.txt"}));
  }
}

// Each client asks for a large text file compressed, with a receive window
// of 4 KiB, and reads nothing. What the server compressed for them counts in
// one budget; past it the largest holder is cut off.
TEST_F(MemoryBudgetsTest, StalledGzipReadersStayWithinTheirBudget) {
  ASSERT_TRUE(writeText(Root().Abs("big.txt"), 64));
  const std::string raw = "GET /big.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
  constexpr long kAllowanceKiB = 32 * 1024;
  int cutOff = 0;
  Stalled(
      300, kAllowanceKiB,
      [&] {
        int fd = connectTo(Port(), 4096);
        if (fd >= 0 && ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != ssize_t(raw.size())) {
          ::close(fd);
          return -1;
        }
        return fd;
      },
      "", cutOff);
}

// Each client asks for a folder as a zip (text to deflate, noise to store),
// with a receive window of 4 KiB, and reads nothing. The pieces read and
// deflated ahead of them count in the same budget as compressed output.
TEST_F(MemoryBudgetsTest, StalledZipReadersStayWithinTheirBudget) {
  ASSERT_TRUE(Root().MakeDir("folder"));
  ASSERT_TRUE(writeText(Root().Abs("folder/big.txt"), 32));
  {
    std::ofstream noise(Root().Abs("folder/noise.bin"), std::ios::binary);
    std::string block(1u << 20, '\0');
    unsigned x = 1;
    for (int i = 0; i < 32; ++i) {
      for (char& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
      noise.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string raw = "GET /folder/?download=zip HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr long kAllowanceKiB = 32 * 1024;
  int cutOff = 0;
  Stalled(
      300, kAllowanceKiB,
      [&] {
        int fd = connectTo(Port(), 4096);
        if (fd >= 0 && ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != ssize_t(raw.size())) {
          ::close(fd);
          return -1;
        }
        return fd;
      },
      "", cutOff);
}

// Ten HEADs of a 256 MiB text file with gzip, pipelined, and a GET behind
// them: the HEADs compress and read nothing, so they cost the server next to
// no CPU time, and the GET is answered.
TEST_F(MemoryBudgetsTest, PipelinedHeadsOfALargeCompressedFileCostNoCompression) {
  ASSERT_TRUE(writeText(Root().Abs("big.txt"), 256));
  const std::string head = "HEAD /big.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
  std::string raw;
  for (int i = 0; i < 10; ++i) raw += head;
  raw += "GET /file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  Get("/file.txt");  // the server's first request costs it more than later ones
  const long before = cpuTicks(Server().Pid());
  TestClient c;
  c.SetTimeoutMs(20000);
  ASSERT_FALSE(c.Connect(Port()));
  ASSERT_FALSE(c.Send(raw));
  for (int i = 0; i < 10; ++i) {
    Response resp;
    ASSERT_FALSE(c.ReadResponse(resp, /*headOnly=*/true)) << "HEAD " << i;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(resp.header.Get("Transfer-Encoding"), "chunked") << "as its GET answer";
  }
  Response resp;
  ASSERT_FALSE(c.ReadResponse(resp));
  EXPECT_EQ(resp.body, "hello\n");
  const long ticks = cpuTicks(Server().Pid()) - before;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(ticks * 10, perSecond) << ticks << " ticks of server CPU for ten HEADs";
  std::cerr << "ten HEADs and a GET: " << ticks << " ticks of server CPU (" << perSecond
            << " a second)\n";
}

}  // namespace
}  // namespace tallowbin::e2e
