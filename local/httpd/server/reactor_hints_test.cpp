// The system calls that the reactor hints exist to save, counted with strace
// on the hello server: per new connection, the ioctl(FIONBIO) and the
// EPOLL_CTL_MOD of its first wait, the EPOLL_CTL_DEL before its close, and
// the listener's EPOLL_CTL_MOD when it waits again after accept4 found
// nothing. A build with the hints (TALLOWBIN_REACTOR_HINTS, the default)
// must make none of them; a build without them makes them, which is what the
// hints are still worth. And per keep-alive request: the read right after
// the answer, which the hints skip once the socket is known empty.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/server/reactor_hints.h"
#include "httpd/testing/child_process.h"
#include "httpd/testing/temp_dir.h"
#include "httpd/testing/test_client.h"

namespace httpd {
namespace {

using testutil::Child;
using testutil::TempDir;
using testutil::TestClient;

#if defined(HTTPD_REACTOR_HINTS)
constexpr bool kHints = true;
#else
constexpr bool kHints = false;
#endif

// What strace saw the server do with the sockets of its connections.
struct Counts {
  int connections = 0;     // accept4 that gave a socket
  int waitedFirst = 0;     // connections whose first recv found nothing
  int nonBlocking = 0;     // ioctl(FIONBIO) on a connection's socket
  int rearms = 0;          // EPOLL_CTL_MOD of a connection's socket
  int removals = 0;        // EPOLL_CTL_DEL of a connection's socket
  int drains = 0;          // accept4 that found nothing, once serving
  int listenerRearms = 0;  // EPOLL_CTL_MOD of the listener once serving
  int otherConnCalls = 0;  // anything else on a connection's socket but its ADD
};

// One traced call: "name(first argument, ...) = result", its parts split.
struct Call {
  std::string name;
  std::vector<std::string> args;  // the first three, as written
  long result = 0;
  bool eagain = false;
};

bool parseCall(const std::string& text, Call& out) {
  // The result follows the last " = "; strace pads the space before it.
  const std::size_t open = text.find('(');
  const std::size_t eq = text.rfind(" = ");
  const std::size_t close = eq == std::string::npos ? eq : text.rfind(')', eq);
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.name = text.substr(0, open);
  std::istringstream args(text.substr(open + 1, close - open - 1));
  out.args.clear();
  for (std::string a; out.args.size() < 3 && std::getline(args, a, ',');) {
    a.erase(0, a.find_first_not_of(' '));
    out.args.push_back(a);
  }
  out.result = std::strtol(text.c_str() + eq + 3, nullptr, 10);
  out.eagain = text.find(" EAGAIN ", eq) != std::string::npos;
  return true;
}

// countCalls reads strace -f output. A call another thread interrupted comes
// in two lines ("... <unfinished ...>", then "<... name resumed>...").
Counts countCalls(const std::string& log) {
  Counts c;
  std::map<std::string, std::string> pending;  // by thread id
  std::set<std::string> listeners;
  std::map<std::string, bool> open;  // connection socket -> has received anything
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string tid = line.substr(0, sp);
    std::string text = line.substr(line.find_first_not_of(' ', sp));
    if (const std::size_t u = text.find(" <unfinished ...>"); u != std::string::npos) {
      pending[tid] = text.substr(0, u);
      continue;
    }
    if (text.starts_with("<... ")) {
      const std::size_t r = text.find(" resumed>");
      if (r == std::string::npos) continue;
      text = pending[tid] + text.substr(r + 9);
      pending.erase(tid);
    }
    Call call;
    if (!parseCall(text, call) || call.args.empty()) continue;
    const std::string& fd = call.args[0];
    if (call.name == "accept4") {
      listeners.insert(fd);
      if (call.result >= 0) {
        ++c.connections;
        open[std::to_string(call.result)] = false;
      } else if (call.eagain && c.connections > 0) {
        ++c.drains;
      }
    } else if (call.name == "close") {
      open.erase(fd);
    } else if (call.name == "recvfrom" && open.count(fd)) {
      if (!open[fd] && call.eagain) ++c.waitedFirst;
      open[fd] = true;
    } else if (call.name == "ioctl" && open.count(fd)) {
      if (call.args.size() > 1 && call.args[1] == "FIONBIO")
        ++c.nonBlocking;
      else
        ++c.otherConnCalls;
    } else if (call.name == "epoll_ctl" && call.args.size() == 3) {
      const std::string& op = call.args[1];
      const std::string& target = call.args[2];
      if (open.count(target)) {
        if (op == "EPOLL_CTL_MOD")
          ++c.rearms;
        else if (op == "EPOLL_CTL_DEL")
          ++c.removals;
        else if (op != "EPOLL_CTL_ADD")
          ++c.otherConnCalls;
      } else if (listeners.count(target) && c.connections > 0 && op == "EPOLL_CTL_MOD") {
        ++c.listenerRearms;
      }
    }
  }
  return c;
}

// Traced runs the hello server, on one serving thread, under strace.
class Traced {
 public:
  // Start gives "" once the server listens, else why it cannot run here.
  std::string Start() {
    const std::string strace = testutil::FindOnPath("strace");
    if (strace.empty()) return "strace not installed (scripts/install-test-deps.sh installs it)";
    const std::string calls = "trace=execve,accept4,recvfrom,ioctl,epoll_ctl,close";
    if (!child_.Start({strace, "-f", "-qq", "-e", calls, "-o", dir_.Abs("calls"),
                       HTTPD_HELLO_SERVER, "127.0.0.1:0", "1"},
                      "", dir_.Abs("out")))
      return "cannot start strace";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string mark = "listening on port ";
    for (;;) {
      const std::string out = dir_.ReadFile("out");
      if (const std::size_t at = out.find(mark); at != std::string::npos && out.ends_with("\n")) {
        port = static_cast<std::uint16_t>(std::stoi(out.substr(at + mark.size())));
        return "";
      }
      if (!child_.Running() || std::chrono::steady_clock::now() > deadline)
        return "the server did not start under strace: " + out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Stop ends the server (strace started it, and ends once it has gone) and
  // gives what strace logged.
  std::string Stop() {
    const std::string log = dir_.ReadFile("calls");
    // The first line is the server's execve, under the server's process id.
    const pid_t server = static_cast<pid_t>(std::strtol(log.c_str(), nullptr, 10));
    if (server > 0) ::kill(server, SIGKILL);
    child_.Wait(10000);
    return dir_.ReadFile("calls");
  }

  std::uint16_t port = 0;

 private:
  TempDir dir_;
  Child child_;
};

// One request a connection, Connection: close, the connection opened a
// moment before its request when waitFirst is set.
void exchange(std::uint16_t port, bool waitFirst) {
  TestClient client;
  ASSERT_FALSE(client.Connect(port));
  if (waitFirst) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  testutil::Response resp;
  ASSERT_FALSE(client.RoundTrip("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ReactorHints, SystemCallsPerNewConnection) {
  struct Case {
    const char* what;
    bool waitFirst;
  };
  const Case cases[] = {
      {"the request comes with the connection", false},
      {"the request comes after the server waited for it", true},
  };
  constexpr int kConnections = 10;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Traced server;
    if (std::string why = server.Start(); !why.empty()) HTTPD_TESTUTIL_CANNOT_RUN(why);
    for (int i = 0; i < kConnections; ++i) exchange(server.port, tc.waitFirst);
    const std::string log = server.Stop();
    const Counts c = countCalls(log);
    ASSERT_EQ(c.connections, kConnections) << log;
    EXPECT_EQ(c.otherConnCalls, 0) << log;
    if (tc.waitFirst) {
      // Both waits happened: the connection's for its request, the
      // listener's for the next connection.
      ASSERT_GT(c.waitedFirst, 0) << "no connection waited for its request\n" << log;
      ASSERT_GT(c.drains, 0) << log;
    }
    if (kHints) {
      EXPECT_EQ(c.nonBlocking, 0) << log;
      EXPECT_EQ(c.rearms, 0) << log;
      EXPECT_EQ(c.removals, 0) << log;
      EXPECT_EQ(c.listenerRearms, 0) << log;
    } else {
      // What each hint saves, seen where it applies.
      EXPECT_EQ(c.removals, kConnections) << log;
      // The last drain may not have come to its wait when the server is
      // stopped.
      EXPECT_GE(c.listenerRearms, c.drains - 1) << log;
      EXPECT_EQ(c.nonBlocking, c.waitedFirst) << log;
      EXPECT_GE(c.rearms, c.waitedFirst) << log;
    }
  }
}

// A keep-alive client that sends each request once the answer to the one
// before has come: each request is an event of its own, and with the hints
// the read after each answer is made only until the socket is known empty.
// The end of input behind the last request, which no short read shows,
// still ends the connection.
TEST(ReactorHints, ReadsPerKeepAliveRequest) {
  Traced server;
  if (std::string why = server.Start(); !why.empty()) HTTPD_TESTUTIL_CANNOT_RUN(why);
  constexpr int kRequests = 20;
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  {
    TestClient client;
    client.SetTimeoutMs(5000);
    ASSERT_FALSE(client.Connect(server.port));
    for (int i = 0; i < kRequests; ++i) {
      testutil::Response resp;
      ASSERT_FALSE(client.RoundTrip(get, resp));
      EXPECT_EQ(resp.status, 200);
      // Long enough for the server to wait for the next request.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(client.Send(get));
    client.ShutdownWrite();
    std::string all;
    ASSERT_FALSE(client.ReadUntilClose(all));
    EXPECT_EQ(all.substr(0, 15), "HTTP/1.1 200 OK");
  }
  const std::string log = server.Stop();
  int recvs = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("recvfrom(") != std::string::npos) ++recvs;
  }
  if (kHints) {
    // One read a request, and an empty one after the first answer, before
    // the socket was known empty, and the end of input's.
    EXPECT_LE(recvs, kRequests + 4) << log;
  } else {
    EXPECT_GE(recvs, 2 * kRequests) << log;
  }
}

}  // namespace
}  // namespace httpd
