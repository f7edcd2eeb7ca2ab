// The page of a directory with very many entries goes out as the client reads
// it: readers that stop reading hold the server to a few pieces each, not to
// the whole page.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;

constexpr int kEntries = 100000;

// stalledReader asks for target with a small receive window and never reads.
int stalledReader(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int window = 4096;  // before connecting, so the window starts small
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class LargeListingTest : public ServerTest {};

TEST_F(LargeListingTest, StalledAndFullReadersOfAHugePageStayBounded) {
  ASSERT_TRUE(Root().MakeDir("big"));
  char name[64];
  for (int i = 0; i < kEntries; ++i) {
    std::snprintf(name, sizeof name, "/big/file %06d.txt", i);
    int fd = ::open((Root().Path() + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  // The first page sets up what every later one reuses (threads, pools).
  Response small = Get("/");
  ASSERT_EQ(small.status, 200);
  const long idle = ResidentKiB(Server().Pid());
  ASSERT_GT(idle, 0);

  std::vector<int> stalled;
  for (const char* encoding : {"", "Accept-Encoding: gzip\r\n", "", "Accept-Encoding: gzip\r\n"}) {
    int fd =
        stalledReader(Port(), std::string("GET /big/ HTTP/1.1\r\nHost: x\r\n") + encoding + "\r\n");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    stalled.push_back(fd);
  }

  std::atomic<bool> done{false};
  Response page;
  base::Error err;
  std::thread reader([&] {
    TestClient c;
    c.SetTimeoutMs(60000);
    err = c.Connect(Port());
    if (!err) err = c.RoundTrip("GET /big/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", page);
    done = true;
  });
  long peak = 0;
  auto sample = [&] { peak = std::max(peak, ResidentKiB(Server().Pid()) - idle); };
  while (!done) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reader.join();
  // The stalled pages are still in flight; give them time to fill what they may.
  for (int i = 0; i < 50; ++i) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int fd : stalled) ::close(fd);

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.chunked);
  EXPECT_EQ(count(page.body, "/__delete__\">"), std::size_t(kEntries));
  EXPECT_NE(page.body.find("<a href=\"file%20099999.txt\">file 099999.txt</a>\n</pre>\n\n"),
            std::string::npos);
  EXPECT_TRUE(page.body.ends_with("</pre>\n\n"));
  if (kSanitized) GTEST_SKIP() << "resident memory is not meaningful under a sanitizer";
  // The whole page is about 30 MiB decorated; four stalled readers and a full
  // one held it whole each before.
  EXPECT_LT(peak, 64 * 1024) << "peak growth of resident memory, KiB";
}

}  // namespace
}  // namespace tallowbin::e2e
