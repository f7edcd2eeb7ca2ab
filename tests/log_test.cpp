// The server's log as whoever runs it sees it: a standard error that nobody
// reads holds up no answer, lines are bounded and whole, and start with their
// date even when threads write at once to a slow pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/text_lines.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::LinesOf;
using httpd::testutil::Response;
using httpd::testutil::TestClient;
using namespace std::chrono_literals;

constexpr std::size_t kMaxLine = 4096;  // the date and the line feed included
const std::regex kDatePrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// A HEAD of a delete URL is refused (405), and every refusal is logged.
const std::string kRefused = "HEAD /x/__delete__ HTTP/1.1\r\nHost: t\r\n\r\n";

// Served starts the binary on root with standard error going to errFd.
struct Served {
  TempDir root;
  Process server;
  std::uint16_t port = 0;

  base::Error Start(int errFd) {
    port = FreePort();
    std::string p = std::to_string(port);
    if (auto err = server.Start({.args = {"-p", p, "-d", root.Path()}, .stderrFd = errFd}))
      return err;
    return server.WaitListening(port);
  }
};

// Flood has clients send refused requests over keep-alive connections until
// told to stop, for a bounded count and time.
class Flood {
 public:
  Flood(std::uint16_t port, int clients, std::function<std::string(int, int)> request) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c, request] {
        TestClient client;
        client.SetTimeoutMs(3000);
        if (client.Connect(port)) return;
        auto end = std::chrono::steady_clock::now() + 30s;
        for (int i = 0; i < 5000 && !stop_ && std::chrono::steady_clock::now() < end; ++i) {
          Response resp;
          std::string req = request(c, i);
          if (client.RoundTrip(req, resp, req.starts_with("HEAD"))) return;
          ++sent_;
        }
      });
    }
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int Sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

// A FIFO held open that nobody reads: the pipe fills after a few hundred
// lines, and a server that wrote its log on its loops would answer nothing
// more. tallowbin 2>&1 | less, or a terminal paused with Ctrl-S, do the same.
TEST(LogConcurrency, AStandardErrorNobodyReadsHoldsUpNoAnswer) {
  TempDir fifoDir;
  const std::string fifo = fifoDir.Path() + "/stderr";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read and write: opening does not wait for a reader, and the FIFO has one
  // for good, which never reads until the end.
  int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  Served s;
  ASSERT_TRUE(s.root.WriteFile("probe.txt", "probe"));
  base::Error err = s.Start(held);
  ASSERT_FALSE(err) << err.Text();

  Flood flood(s.port, 30, [](int, int) { return kRefused; });
  // Far more lines than the pipe and the server's queue hold: about 150 bytes
  // each, against 64 KiB and 1 MiB.
  constexpr int kLines = 20000;
  for (int i = 0; i < 2000 && flood.Sent() < kLines; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(flood.Sent(), kLines) << "the refusals were not answered";
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    TestClient probe;
    probe.SetTimeoutMs(5000);
    Response resp;
    if (!probe.Connect(s.port) &&
        !probe.RoundTrip("GET /probe.txt HTTP/1.1\r\nHost: t\r\n\r\n", resp) &&
        resp.body == "probe")
      ++answered;
  }
  EXPECT_EQ(answered, 20);
  flood.Stop();

  // Once read, the log says how many lines it could not keep.
  ::fcntl(held, F_SETFL, O_NONBLOCK);
  std::string log;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.find(" log lines dropped\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    char buf[65536];
    ssize_t n = ::read(held, buf, sizeof buf);
    if (n > 0) {
      log.append(buf, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_NE(log.find(" log lines dropped\n"), std::string::npos);
  EXPECT_NE(log.find("Serving "), std::string::npos) << "the start-up line comes first";
  s.server.Stop();
  ::close(held);
}

class LogTest : public ServerTest {};

// A delete URL of 600 KB, whose failure names it twice, gives one line of at
// most the bound, cut with a visible marker.
TEST_F(LogTest, AHugeDeleteUrlLogsOneBoundedLine) {
  const std::string path = "/" + std::string(600000, 'p') + "/__delete__";
  Response resp = RoundTrip("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(resp.status, 404) << "the path names nothing";
  ASSERT_FALSE(Server().WaitForStderr("...[cut]\n"));
  for (const std::string& line : LinesOf(Server().Stderr())) {
    EXPECT_LE(line.size(), kMaxLine);
    EXPECT_TRUE(std::regex_search(line, kDatePrefix)) << line.substr(0, 60);
  }
}

// Standard error a pipe, read slowly, while clients make long and short lines
// at once: no line is split by another, so every one starts with its date.
TEST(LogConcurrency, LinesReachASlowPipeWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Served s;
  base::Error err = s.Start(fds[1]);
  ::close(fds[1]);  // the server's copy stays
  ASSERT_FALSE(err) << err.Text();
  std::string log;
  std::thread reader([&] {
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      log.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(200us);
    }
  });
  {
    // Paths of 5 to 20 KB give lines over the bound; HEADs give short ones.
    Flood flood(s.port, 12, [](int c, int i) {
      if (c % 3 == 0) return kRefused;
      std::size_t len = 5000 + static_cast<std::size_t>((c * 7919 + i * 104729) % 15000);
      return "GET /" + std::string(len, static_cast<char>('a' + c)) +
             "/__delete__ HTTP/1.1\r\nHost: t\r\n\r\n";
    });
    std::this_thread::sleep_for(3s);
    flood.Stop();
    EXPECT_GT(flood.Sent(), 100);
  }
  s.server.Stop();  // the last copy of the write end goes: the reader ends
  reader.join();
  ::close(fds[0]);
  std::vector<std::string> lines = LinesOf(log);
  EXPECT_GT(lines.size(), 100u);
  int bad = 0;
  for (const std::string& line : lines) {
    if (line.size() > kMaxLine || !std::regex_search(line, kDatePrefix)) ++bad;
  }
  EXPECT_EQ(bad, 0) << "of " << lines.size() << " lines";
}

}  // namespace
}  // namespace tallowbin::e2e
