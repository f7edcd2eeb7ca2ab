// Start-up of the binary: settings from defaults, environment and flags, the
// log line, and the two ways the process ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;

// logLines cuts standard error into lines and takes the logger's date prefix
// ("2026/12/21 09:30:00 ") off each; a line without one is marked. The URLs
// to open from other machines, which follow the other lines and depend on the
// machine's interfaces, are left out (startup_urls_test.cpp checks them).
std::vector<std::string> logLines(const std::string& text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    bool stamped = line.size() >= kShape.size();
    for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
      char c = line[i];
      stamped = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    }
    if (stamped && (line.compare(kShape.size(), 7, "http://") == 0 ||
                    line.compare(kShape.size(), 8, "https://") == 0))
      continue;
    out.push_back(stamped ? line.substr(kShape.size()) : "UNSTAMPED " + line);
  }
  return out;
}

std::string servingLine(const std::string& d, const std::string& p) {
  return "Serving " + d + " on HTTP port: " + p;
}

// Runs the binary to its end and gives its exit status.
int runToExit(Process& proc, const Process::Options& opts) {
  base::Error err = proc.Start(opts);
  EXPECT_FALSE(err) << err.Text();
  int status = -1;
  err = proc.WaitExit(status);
  EXPECT_FALSE(err) << err.Text() << "; standard error: " << proc.Stderr();
  return status;
}

// Starts the binary and waits until it serves on port.
void startServing(Process& proc, const Process::Options& opts, std::uint16_t port) {
  base::Error err = proc.Start(opts);
  ASSERT_FALSE(err) << err.Text();
  err = proc.WaitListening(port);
  ASSERT_FALSE(err) << err.Text();
  // The line is logged before the listener opens, but the pipe may not have
  // been read yet when the port first answers.
  err = proc.WaitForStderr("on HTTP port: " + std::to_string(port) + "\n");
  ASSERT_FALSE(err) << err.Text();
}

// Holds port 8100 on loopback so that the server cannot listen on it.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST(Startup, DefaultsServePublicOnPort8100) {
  // With the port held, the server logs its line with the defaults and then
  // fails to listen, without ever serving on a fixed port during the test run.
  PortHolder holder(8100);
  TempDir dir;
  ASSERT_TRUE(dir.MakeDir("public"));
  Process proc;
  int status = runToExit(proc, {.cwd = dir.Path()});
  EXPECT_EQ(status, 1);
  std::vector<std::string> lines = logLines(proc.Stderr());
  ASSERT_EQ(lines.size(), 2u) << proc.Stderr();
  EXPECT_EQ(lines[0], "Serving ./public on HTTP port: 8100");
  EXPECT_NE(lines[1].find("address already in use"), std::string::npos) << lines[1];
}

TEST(Startup, DefaultRootIsRelativeToTheWorkingDirectory) {
  TempDir dir;
  ASSERT_TRUE(dir.MakeDir("public"));
  ASSERT_TRUE(dir.WriteFile("public/hello.txt", "hello\n"));
  std::uint16_t port = FreePort();
  Process proc;
  startServing(proc, {.env = {{"P", std::to_string(port)}}, .cwd = dir.Path()}, port);
  EXPECT_EQ(logLines(proc.Stderr()),
            std::vector<std::string>{servingLine("./public", std::to_string(port))});
  // The line ends at the port; only the URLs to open follow it.
  EXPECT_NE(proc.Stderr().find(" on HTTP port: " + std::to_string(port) + "\n"), std::string::npos);
  Response resp;
  ASSERT_FALSE(httpd::testutil::Get(port, "/hello.txt", resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "hello\n");
}

TEST(Startup, EnvironmentAndFlags) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("f.txt", "f"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string portText;  // "%": the free port
  } cases[] = {
      {"environment P and D", {}, {{"P", "%"}, {"D", dir.Path()}}, "%"},
      {"one colon dropped from the flag", {"-p", ":%", "-d", dir.Path()}, {}, "%"},
      {"one colon dropped from P", {}, {{"P", ":%"}, {"D", dir.Path()}}, "%"},
      {"flags win over the environment",
       {"-p=%", "-d", dir.Path()},
       {{"P", "::1"}, {"D", "/nonexistent"}},
       "%"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string port = std::to_string(FreePort());
    auto fill = [&](std::string s) {
      if (auto at = s.find('%'); at != std::string::npos) s.replace(at, 1, port);
      return s;
    };
    for (auto& a : c.args) a = fill(a);
    for (auto& [k, v] : c.env) v = fill(v);
    Process proc;
    startServing(proc, {.args = c.args, .env = c.env}, static_cast<std::uint16_t>(std::stoi(port)));
    EXPECT_EQ(logLines(proc.Stderr()), std::vector<std::string>{servingLine(dir.Path(), port)});
    Response resp;
    ASSERT_FALSE(httpd::testutil::Get(static_cast<std::uint16_t>(std::stoi(port)), "/f.txt", resp));
    EXPECT_EQ(resp.body, "f");
  }
}

TEST(Startup, APortLeftToTheSystemIsLoggedOnceChosen) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("f.txt", "f"));
  const std::string mark = "Listening on port: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"empty flag", {"-p", "", "-d", dir.Path()}, {}},
      {"only a colon", {"-p", ":", "-d", dir.Path()}, {}},
      {"empty P", {"-d", dir.Path()}, {{"P", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process proc;
    ASSERT_FALSE(proc.Start({.args = c.args, .env = c.env}));
    // The logger writes each line with one write, so the whole line is there.
    base::Error err = proc.WaitForStderr(mark);
    ASSERT_FALSE(err) << err.Text();
    const std::string& text = proc.Stderr();
    const std::size_t at = text.find(mark) + mark.size();
    ASSERT_NE(text.find('\n', at), std::string::npos) << text;
    const int port = std::stoi(text.substr(at));
    ASSERT_GT(port, 0) << text;
    // The start-up line stays as it was; the port follows once it is bound.
    EXPECT_EQ(logLines(text),
              (std::vector<std::string>{servingLine(dir.Path(), ""), mark + std::to_string(port)}));
    Response resp;
    ASSERT_FALSE(httpd::testutil::Get(static_cast<std::uint16_t>(port), "/f.txt", resp));
    EXPECT_EQ(resp.body, "f");
  }
}

TEST(Startup, MistakesAreWarnedAfterTheStartupLineAndServingGoesOn) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("f.txt", "f"));
  ASSERT_TRUE(dir.MakeDir("public"));
  ASSERT_TRUE(dir.MakeDir("keyless") && dir.MakeDir("keyless/.tallowbin-key"));
  const std::string dashD = "; to serve a directory, use -d DIR";
  const std::string missing = "; every request gets 404 until it is made";
  const std::string notDir = "; there is nothing under it to serve";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "%": the free port
    std::vector<std::string> warnings;
    int status;  // of GET /: the server serves as it would without the warning
  } cases[] = {
      // `tallowbin ~/Music` as the shell hands it over: the default root is served.
      {"a directory without -d",
       {"-p", "%", dir.Abs("music")},
       {"warning: ignored words on the command line: \"" + dir.Abs("music") + "\"" + dashD},
       200},
      {"a root that does not exist",
       {"-p", "%", "-d", dir.Abs("missing")},
       {"warning: directory \"" + dir.Abs("missing") + "\" does not exist" + missing},
       404},
      {"a root that is a file",
       {"-p", "%", "-d", dir.Abs("f.txt")},
       {"warning: \"" + dir.Abs("f.txt") + "\" is not a directory" + notDir},
       301},
      {"a page key that is not one",
       {"-p", "%", "-d", dir.Abs("keyless")},
       {"warning: the page key cannot be kept: " + dir.Abs("keyless/.tallowbin-key") +
        " is not a page key; this server uses a key of its own, so after a restart, and on "
        "other instances serving this tree, open pages must be reloaded before their delete "
        "buttons work"},
       200},
      {"both",
       {"-p=%", "-d", dir.Abs("missing"), "--", "-d", "x"},
       {"warning: directory \"" + dir.Abs("missing") + "\" does not exist" + missing,
        "warning: ignored words on the command line: \"-d\" \"x\"" + dashD},
       404},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = FreePort();
    for (auto& a : c.args) {
      if (auto at = a.find('%'); at != std::string::npos) a.replace(at, 1, std::to_string(port));
    }
    Process proc;
    startServing(proc, {.args = c.args, .cwd = dir.Path()}, port);
    // The warnings are logged after the start-up line; wait for the last one.
    ASSERT_FALSE(proc.WaitForStderr(c.warnings.back() + "\n")) << proc.Stderr();
    std::vector<std::string> lines = logLines(proc.Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("Serving ")) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.warnings);
    Response resp;
    ASSERT_FALSE(httpd::testutil::Get(port, "/", resp));
    EXPECT_EQ(resp.status, c.status);
  }
}

TEST(Startup, SettingsThatCannotBeResolvedEndWithStatus2) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stderrHas;
  } cases[] = {
      {"help", {"-h"}, "port to serve (default \"8100\")"},
      {"help, long", {"--help"}, "static path to serve (default \"./public\")"},
      {"flag not defined", {"-x"}, "flag provided but not defined: -x\n"},
      {"flag without its value", {"-p"}, "flag needs an argument: -p\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process proc;
    EXPECT_EQ(runToExit(proc, {.args = c.args}), 2);
    EXPECT_NE(proc.Stderr().find(c.stderrHas), std::string::npos) << proc.Stderr();
    EXPECT_NE(proc.Stderr().find("Usage"), std::string::npos) << proc.Stderr();
    EXPECT_EQ(proc.Stderr().find("Serving"), std::string::npos) << proc.Stderr();
  }
}

TEST(Startup, APageOtherThanPlainOrRichEndsWithStatus2) {
  TempDir dir;
  for (const std::string value : {"fancy", "Rich", ""}) {
    SCOPED_TRACE(value);
    Process proc;
    EXPECT_EQ(runToExit(proc, {.args = {"-page", value, "-d", dir.Path()}}), 2);
    EXPECT_NE(proc.Stderr().find("invalid value \"" + value +
                                 "\" for setting page: want plain or rich\n"),
              std::string::npos)
        << proc.Stderr();
    EXPECT_EQ(proc.Stderr().find("Serving"), std::string::npos) << proc.Stderr();
  }
}

TEST(Startup, MalformedListenAddressIsLoggedWithStatus1) {
  TempDir dir;
  Process proc;
  EXPECT_EQ(runToExit(proc, {.args = {"-p", "::9000", "-d", dir.Path()}}), 1);
  // Only one colon goes: the address becomes "::9000", which the listener refuses.
  std::vector<std::string> lines = logLines(proc.Stderr());
  ASSERT_EQ(lines.size(), 2u) << proc.Stderr();
  EXPECT_EQ(lines[0], servingLine(dir.Path(), ":9000"));
  EXPECT_NE(lines[1].find("::9000"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace tallowbin::e2e
