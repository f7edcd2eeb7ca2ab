// Start-up: after the start-up line, the URLs to open from another machine,
// then, on a terminal, the QR code of the first.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's CR LF
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

TEST(StartupUrls, ATerminalGetsTheUrlsAndAQrCode) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  TempDir dir;
  const std::uint16_t port = FreePort();
  const std::string p = std::to_string(port);
  Process proc;
  ASSERT_FALSE(proc.Start({.args = {"-p", p, "-d", dir.Path()}, .stderrFd = slave}));
  ::close(slave);
  ASSERT_FALSE(proc.WaitListening(port));

  // Read until the drawing has ended (a line that ends the colours and is
  // followed by nothing for a while), or for five seconds at most.
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 300) <= 0) {
      if (text.find("Serving") != std::string::npos) break;
      continue;
    }
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  std::vector<std::string> got = lines(text);
  ASSERT_FALSE(got.empty()) << text;
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(got[0], stamp)) << got[0];
  EXPECT_TRUE(got[0].ends_with("Serving " + dir.Path() + " on HTTP port: " + p)) << got[0];

  const std::regex url("^http://((\\d+\\.){3}\\d+|\\[[0-9a-f:]+\\]):" + p + "/$");
  std::size_t i = 1;
  std::vector<std::string> urls;
  for (; i < got.size() && std::regex_search(got[i], stamp); ++i) {
    const std::string u = got[i].substr(20);
    EXPECT_TRUE(std::regex_match(u, url)) << u;
    EXPECT_FALSE(u.starts_with("http://127.") || u.starts_with("http://[::1]") ||
                 u.starts_with("http://[fe80:"))
        << u;
    urls.push_back(u);
  }
  if (urls.empty()) {
    // A machine with loopback alone has nothing to show a phone.
    EXPECT_EQ(i, got.size()) << text;
    return;
  }
  // The drawing: square, every line in its colours, the same width.
  std::vector<std::string> qr(got.begin() + static_cast<std::ptrdiff_t>(i), got.end());
  ASSERT_GE(qr.size(), 12u) << text;
  auto glyphs = [](const std::string& line) {
    std::size_t n = 0;
    for (char c : line) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
  };
  for (const std::string& line : qr) {
    EXPECT_TRUE(line.starts_with("\x1b[97;40m") && line.ends_with("\x1b[0m")) << line;
    EXPECT_EQ(glyphs(line), glyphs(qr[0]));
  }
  // Two rows of modules a line, and a quiet zone of two around them.
  EXPECT_EQ(glyphs(qr[0]) - 12, 2 * qr.size() - 1) << "columns against lines";
  proc.Stop();
}

// A pipe (a service's journal) gets the same lines, and no drawing.
TEST(StartupUrls, APipeGetsTheUrlsAlone) {
  TempDir dir;
  const std::uint16_t port = FreePort();
  const std::string p = std::to_string(port);
  Process proc;
  ASSERT_FALSE(proc.Start({.args = {"-p", p, "-d", dir.Path()}}));
  ASSERT_FALSE(proc.WaitListening(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  proc.Stop();
  std::vector<std::string> got = lines(proc.Stderr());
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].ends_with("Serving " + dir.Path() + " on HTTP port: " + p)) << got[0];
  const std::regex url(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http://((\d+\.){3}\d+|\[[0-9a-f:]+\]):)" +
                       p + "/$");
  std::size_t urls = 0;
  for (std::size_t i = 1; i < got.size() && std::regex_match(got[i], url); ++i) urls++;
  EXPECT_EQ(proc.Stderr().find("\x1b["), std::string::npos) << "no drawing off a terminal";
  // Every line after the start-up line is a URL, up to what stopping logs.
  for (std::size_t i = 1 + urls; i < got.size(); ++i)
    EXPECT_FALSE(got[i].find("http://") != std::string::npos) << got[i];
}

}  // namespace
}  // namespace tallowbin::e2e
