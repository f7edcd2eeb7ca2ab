#pragma once

// Runs the real tallowbin binary for end-to-end tests over loopback.
//
// A test that needs a serving instance derives from ServerTest: SetUp makes a
// temporary root and starts `tallowbin -p PORT -d ROOT` on a free port; the
// files it serves can be made before or after, since every request reads the
// disk afresh. Process runs the binary with any words, environment and working
// directory, for tests of start-up itself. P and D are never inherited from
// the environment of the test run.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "httpd/testing/temp_dir.h"
#include "httpd/testing/test_client.h"

namespace tallowbin::e2e {

// The path of the built tallowbin binary.
const std::string& BinaryPath();

// FreePort returns a TCP port that was free on 127.0.0.1 a moment ago.
std::uint16_t FreePort();

// DirEntries lists every entry of dir, hidden ones included, sorted, as
// readdir itself sees them.
std::vector<std::string> DirEntries(const std::string& dir);

// ResidentKiB is the VmRSS of process pid, or -1.
long ResidentKiB(pid_t pid);

// kSanitized tells a build with ASan or TSan, whose runtimes keep freed
// memory in quarantine and need descriptors of their own (a pipe to probe
// memory before they report): resident memory means nothing there, and out of
// descriptors they report faults that are not there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

using httpd::testutil::TempDir;

// Process is one run of the binary. Its standard error is collected, unless
// the test gives it a descriptor of its own; its standard input and output are
// /dev/null. The destructor kills and reaps it.
class Process {
 public:
  struct Options {
    std::vector<std::string> args = {};                         // after the program name
    std::vector<std::pair<std::string, std::string>> env = {};  // set on top of the test's own
    std::string cwd = {};                                       // empty: the test's own
    // When >= 0, standard error goes there (a pipe or FIFO the test reads, or
    // not) and is not collected: Stderr() stays empty, WaitForStderr fails.
    int stderrFd = -1;
    int openFiles = 0;  // the child's limit of open descriptors; 0: the test's own
  };

  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  base::Error Start(const Options& opts);
  // WaitForStderr waits until the collected standard error holds needle. It
  // fails when the process ends first or after timeoutMs.
  base::Error WaitForStderr(std::string_view needle, int timeoutMs = 10000);
  // WaitExit waits for the process to end and gives its exit status (128 + the
  // signal number when a signal ended it); standard error is read to its end.
  base::Error WaitExit(int& status, int timeoutMs = 10000);
  // WaitListening waits until a connection to 127.0.0.1:port succeeds; it
  // fails when the process ends first or after timeoutMs.
  base::Error WaitListening(std::uint16_t port, int timeoutMs = 10000);
  // Stop sends SIGTERM, then SIGKILL if the process has not ended in time.
  void Stop();

  const std::string& Stderr() const { return stderr_; }
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

 private:
  // Reads what is available on the stderr pipe, waiting up to waitMs for it.
  void drain(int waitMs);
  bool reap(bool block);

  pid_t pid_ = -1;
  int errFd_ = -1;  // the file standard error goes to
  off_t errRead_ = 0;
  int exitStatus_ = -1;
  std::string stderr_;
};

// ServerTest serves a fresh temporary root with the real binary.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const TempDir& Root() const { return root_; }
  std::uint16_t Port() const { return port_; }
  Process& Server() { return server_; }

  // Get sends a GET with "Connection: close" and reads the answer.
  httpd::testutil::Response Get(std::string_view target);
  // RoundTrip sends raw bytes (a whole request) on a new connection and reads
  // one answer.
  httpd::testutil::Response RoundTrip(std::string_view raw, bool headOnly = false);

  // A derived fixture's constructor may set the server's limit of open
  // descriptors (Process::Options::openFiles).
  int openFiles_ = 0;

 private:
  TempDir root_;
  Process server_;
  std::uint16_t port_ = 0;
};

}  // namespace tallowbin::e2e
