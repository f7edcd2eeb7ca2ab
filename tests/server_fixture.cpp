/*
 * Runs the server binary as a child process for the end-to-end tests, collects its standard error
 * and waits for it to listen or end. Start forks and records the child; the Wait methods then
 * poll, calling drain to gather text and reap to pick up the exit status, and Stop ends whatever
 * is left. ServerTest gives a test one such process on a temporary directory and a free port.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace tallowbin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes below 0, which the waiting loops take as time
// up.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Keeps P and D of the surrounding shell from reaching the server; opts.env is added after this
// filter, so a test can still set them. The "=" in the comparison lets PATH through.
bool isServerVar(const char* entry) {
  return std::strncmp(entry, "P=", 2) == 0 || std::strncmp(entry, "D=", 2) == 0;
}

}  // namespace

const std::string& BinaryPath() {
  static const std::string path = TALLOWBIN_BINARY;
  return path;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. Returns 0
// on failure.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Process::~Process() { Stop(); }

base::Error Process::Start(const Options& opts) {
  if (Running()) return base::Error("process already running");
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may run between fork and exec.
  std::vector<std::string> argvText{BinaryPath()};
  argvText.insert(argvText.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvText is complete, since growing the vector could move its
  // strings.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    if (!isServerVar(*e)) envText.emplace_back(*e);
  }
  for (const auto& [name, value] : opts.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Standard error goes to an unnamed file, not a pipe: a server that logs
  // more than a pipe holds while no test reads it must not stall on the write.
  const bool collect = opts.stderrFd < 0;
  int errFile = collect ? ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : opts.stderrFd;
  if (errFile < 0) return base::Error(std::strerror(errno));
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  const int openFiles = opts.openFiles;
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    if (collect) ::close(errFile);
    return base::Error(std::strerror(e));
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive execve while errFile
    // itself closes. A failure here reaches the parent only as exit status 127: Start has already
    // returned success.
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(errFile, 2) < 0)
      ::_exit(127);
    if (cwd && ::chdir(cwd) != 0) ::_exit(127);
    if (openFiles > 0) {
      rlimit lim{};
      if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
      // Only the soft limit changes; a value above the hard limit makes setrlimit fail.
      lim.rlim_cur = static_cast<rlim_t>(openFiles);
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  // A descriptor passed in by the caller stays the caller's: with -1 here it is neither read nor
  // closed by this class.
  errFd_ = collect ? errFile : -1;
  errRead_ = 0;
  exitStatus_ = -1;
  stderr_.clear();
  return {};
}

// Returns as soon as new text arrives, or after about waitMs; even a wait of 0 reads once.
void Process::drain(int waitMs) {
  if (errFd_ < 0) {  // not collected, or all read: nothing to wait for but time
    ::usleep(static_cast<useconds_t>(waitMs) * 1000);
    return;
  }
  auto readNew = [this] {
    char buf[4096];
    bool got = false;
    while (true) {
      // The child's standard error shares this descriptor's file offset through fork, so a plain
      // read would move the place where the server writes next. pread with errRead_ leaves it
      // alone.
      ssize_t n = ::pread(errFd_, buf, sizeof buf, errRead_);
      if (n <= 0) return got;
      stderr_.append(buf, static_cast<std::size_t>(n));
      errRead_ += n;
      got = true;
    }
  };
  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (!readNew()) {
    // Once the process has ended, what the file holds is all there is.
    if (!Running() || reap(false)) {
      // Picks up text written between the last read and the exit.
      readNew();
      ::close(errFd_);
      errFd_ = -1;
      return;
    }
    if (msLeft(deadline) == 0) return;
    ::usleep(2000);
  }
}

// True means no child is left to wait for. Clearing pid_ keeps a later Stop from signalling a
// process that has been given the same number.
bool Process::reap(bool block) {
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t got = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (got != pid_) return false;
  // A death by signal is told as shells do: SIGKILL, 9, gives 137.
  exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  pid_ = -1;
  return true;
}

// Searches everything gathered since Start, so text that came earlier matches at once.
base::Error Process::WaitForStderr(std::string_view needle, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (stderr_.find(needle) == std::string::npos) {
    if (errFd_ < 0 || msLeft(deadline) == 0) {
      return base::Error("standard error never held \"" + std::string(needle) +
                         "\"; it holds: " + stderr_);
    }
    drain(std::min(msLeft(deadline), 100));
  }
  return {};
}

// status is set only on success; a child still running at the deadline gives an error.
base::Error Process::WaitExit(int& status, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running() && !reap(false)) {
    if (msLeft(deadline) == 0) return base::Error("process did not end in time");
    if (errFd_ >= 0) {
      drain(std::min(msLeft(deadline), 20));
    } else {
      ::usleep(5000);
    }
  }
  // The pipe's last bytes may still be unread.
  while (errFd_ >= 0 && msLeft(deadline) > 0) drain(std::min(msLeft(deadline), 100));
  status = exitStatus_;
  return {};
}

base::Error Process::WaitListening(std::uint16_t port, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    httpd::testutil::TestClient probe;
    if (!probe.Connect(port)) return {};
    if (!Running() || reap(false)) return base::Error("the server ended: " + stderr_);
    if (msLeft(deadline) == 0) return base::Error("nothing listens on the port: " + stderr_);
    drain(std::min(msLeft(deadline), 5));
  }
}

void Process::Stop() {
  if (Running()) {
    ::kill(pid_, SIGTERM);
    int status;
    // An error means SIGTERM was not enough within 5 seconds; after SIGKILL the blocking reap
    // leaves no zombie.
    if (WaitExit(status, 5000)) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  if (errFd_ >= 0) {
    ::close(errFd_);
    errFd_ = -1;
  }
}

void ServerTest::SetUp() {
  ASSERT_FALSE(root_.Path().empty()) << "cannot make a temporary directory";
  // The port may be taken between FreePort and the server's bind: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    ASSERT_NE(port_, 0) << "no free port";
    std::string p = std::to_string(port_);
    base::Error err =
        server_.Start({.args = {"-p", p, "-d", root_.Path()}, .openFiles = openFiles_});
    ASSERT_FALSE(err) << err.Text();
    err = server_.WaitForStderr("on HTTP port: " + p + "\n");
    ASSERT_FALSE(err) << err.Text();
    // The line is logged just before the listener opens.
    err = server_.WaitListening(port_);
    if (!err) return;
    int status;
    // Only an exit with status 1 within 2 seconds counts as a lost port and is tried again; any
    // other outcome fails the test.
    bool listenerFailed = !server_.WaitExit(status, 2000) && status == 1;
    server_.Stop();
    if (!listenerFailed) FAIL() << err.Text();
  }
  FAIL() << "the server could not listen: " << server_.Stderr();
}

void ServerTest::TearDown() { server_.Stop(); }

httpd::testutil::Response ServerTest::Get(std::string_view target) {
  httpd::testutil::Response resp;
  base::Error err = httpd::testutil::Get(port_, target, resp);
  EXPECT_FALSE(err) << "GET " << target << ": " << err.Text();
  return resp;
}

httpd::testutil::Response ServerTest::RoundTrip(std::string_view raw, bool headOnly) {
  httpd::testutil::Response resp;
  httpd::testutil::TestClient client;
  base::Error err = client.Connect(port_);
  if (!err) err = client.RoundTrip(raw, resp, headOnly);
  EXPECT_FALSE(err) << err.Text();
  return resp;
}

// A directory that cannot be opened gives an empty list. Sorting lets tests compare with a fixed
// list, as readdir promises no order.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // In "VmRSS:   1234 kB", stol skips the blanks and stops at the unit, giving 1234. Without
    // such a line, as when the process is gone, the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace tallowbin::e2e
