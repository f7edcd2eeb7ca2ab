#include "base/log_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/testing/text_lines.h"

namespace base {
namespace {

using httpd::testutil::LinesOf;
using namespace std::chrono_literals;

const std::regex kDatePrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
constexpr std::size_t kPrefixLen = 20;

struct Pipe {
  int r = -1, w = -1;
  // size: the pipe's capacity; one page is the least there is.
  explicit Pipe(int size = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    r = fds[0];
    w = fds[1];
    if (size > 0) ::fcntl(w, F_SETPIPE_SZ, size);
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // readFor reads what comes within wait; until EOF when wait is long enough.
  std::string readFor(std::chrono::milliseconds wait, std::size_t piece = 65536) const {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<char> buf(piece);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{r, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      ssize_t n = ::read(r, buf.data(), buf.size());
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
};

// droppedIn is the count a "N log lines dropped" line gives, or -1.
long droppedIn(const std::string& line) {
  static const std::regex note(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\d+) log lines dropped\n$)");
  std::smatch m;
  if (!std::regex_match(line, m, note)) return -1;
  return std::stol(m[1]);
}

// logged gives the line that msg becomes, written to a file.
std::string logged(std::string_view msg) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return "tmpfile failed";
  {
    LogQueue q(::fileno(f));
    q.Log(msg);
  }
  std::string out;
  char buf[65536];
  std::size_t n;
  std::rewind(f);
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(LogQueue, EachMessageIsOneLineOfAtMostTheBound) {
  const std::size_t room = LogQueue::kMaxLine - kPrefixLen - 1;  // for the message itself
  const std::string cut(LogQueue::kCutMarker);
  std::string twoByteChars;
  for (int i = 0; i < 3000; ++i) twoByteChars += "\xc3\xa9";  // é
  struct Case {
    const char* what;
    std::string msg;
    std::string want;  // after the prefix
  } cases[] = {
      {"empty", "", "\n"},
      {"a line feed is added", "hello", "hello\n"},
      {"and not doubled", "hello\n", "hello\n"},
      {"exactly the bound", std::string(room, 'a'), std::string(room, 'a') + "\n"},
      {"one byte more is cut", std::string(room + 1, 'a'),
       std::string(room - cut.size(), 'a') + cut + "\n"},
      {"a 600 KB path", "delete \"" + std::string(600000, 'p') + "\" failed",
       "delete \"" + std::string(room - cut.size() - 8, 'p') + cut + "\n"},
      // room - cut is odd: the last whole character ends a byte earlier.
      {"a cut never splits a character", twoByteChars,
       twoByteChars.substr(0, room - cut.size() - 1) + cut + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = logged(c.msg);
    EXPECT_TRUE(std::regex_search(line, kDatePrefix)) << line.substr(0, 40);
    ASSERT_GE(line.size(), kPrefixLen);
    EXPECT_EQ(line.substr(kPrefixLen), c.want);
    EXPECT_LE(line.size(), LogQueue::kMaxLine);
  }
}

// Nobody reads: logging goes on without waiting, and every line is either
// written or counted once a reader comes.
TEST(LogQueueConcurrency, AFullQueueDropsLinesAndSaysHowMany) {
  Pipe pipe(4096);
  ASSERT_GE(pipe.w, 0);
  auto q = std::make_unique<LogQueue>(pipe.w, 16 * 1024);
  constexpr int kLines = 2000;
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) q->Log("refused request number " + std::to_string(i));
  });
  ASSERT_EQ(logging.wait_for(10s), std::future_status::ready) << "Log waited for the reader";

  long written = 0, dropped = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string text;
  while (written + dropped < kLines && std::chrono::steady_clock::now() < deadline) {
    text += pipe.readFor(50ms);
    written = dropped = 0;
    for (const std::string& line : LinesOf(text)) {
      if (line.back() != '\n') continue;  // the rest is on its way
      if (long n = droppedIn(line); n >= 0) {
        dropped += n;
      } else {
        ++written;
      }
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(written + dropped, kLines);
  q.reset();
}

// The writer is held up by a full pipe; the lines still carry the time they
// were logged at.
TEST(LogQueue, LinesAreStampedWhenLoggedNotWhenWritten) {
  Pipe pipe(4096);
  ASSERT_GE(pipe.w, 0);
  std::atomic<std::time_t> now{1000000000};  // 2001/09/09, in any zone
  auto q = std::make_unique<LogQueue>(pipe.w, LogQueue::kCapacity, [&] { return now.load(); });
  q->Log(std::string(5000, 'x'));  // cut to 4096 bytes: fills the pipe
  q->Log("first");
  now = 1500000000;  // 2017/07/14
  q->Log("second");
  std::this_thread::sleep_for(50ms);
  std::string text = pipe.readFor(500ms);
  std::vector<std::string> lines = LinesOf(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[1].substr(0, 5), "2001/");
  EXPECT_EQ(lines[1].substr(kPrefixLen), "first\n");
  EXPECT_EQ(lines[2].substr(0, 5), "2017/");
  q.reset();
}

TEST(LogQueue, FlushWaitsForTheLinesOrItsTimeout) {
  Pipe pipe(4096);
  ASSERT_GE(pipe.w, 0);
  auto q = std::make_unique<LogQueue>(pipe.w);
  q->Log("one");
  q->Log("two");
  EXPECT_TRUE(q->Flush(10s));
  ::fcntl(pipe.r, F_SETFL, O_NONBLOCK);
  char buf[8192];
  ssize_t n = ::read(pipe.r, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(LinesOf(std::string(buf, static_cast<std::size_t>(n))).size(), 2u);
  // Held up by nobody reading: Flush gives up.
  q->Log(std::string(5000, 'x'));
  q->Log("stuck");
  EXPECT_FALSE(q->Flush(100ms));
  std::string rest = pipe.readFor(300ms);
  EXPECT_TRUE(q->Flush(10s));
  q.reset();
}

// Threads log long and short lines at once while the reader is slow: every
// line read starts with a date, none is longer than the bound, and none is
// lost without being counted.
TEST(LogQueueConcurrency, LinesOfManyThreadsComeWholeToASlowReader) {
  Pipe pipe;
  ASSERT_GE(pipe.w, 0);
  auto q = std::make_unique<LogQueue>(pipe.w, 256 * 1024);
  constexpr int kThreads = 8, kEach = 300;
  std::string read;
  std::thread reader([&] {
    std::vector<char> buf(1000);
    while (true) {
      ssize_t n = ::read(pipe.r, buf.data(), buf.size());
      if (n <= 0) return;
      read.append(buf.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) {
        std::size_t len = static_cast<std::size_t>((i * 7919 + t * 131) % 12000);
        q->Log("client " + std::to_string(t) + " " + std::string(len, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& l : loggers) l.join();
  q.reset();  // writes the rest
  pipe.closeWrite();
  reader.join();

  long lines = 0, dropped = 0;
  for (const std::string& line : LinesOf(read)) {
    ASSERT_TRUE(std::regex_search(line, kDatePrefix)) << line.substr(0, 60);
    ASSERT_LE(line.size(), LogQueue::kMaxLine);
    ASSERT_EQ(line.back(), '\n');
    if (long n = droppedIn(line); n >= 0) {
      dropped += n;
    } else {
      ++lines;
    }
  }
  EXPECT_EQ(lines + dropped, kThreads * kEach);
}

}  // namespace
}  // namespace base
