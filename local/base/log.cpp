#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/log_queue.h"

namespace base {
namespace {

// Long enough for any reader that reads at all; a stuck one does not hold up
// start-up or exit for longer.
constexpr std::chrono::seconds kFlushWait{2};

void flushAtExit() { FlushLog(); }

// The queue is made at the first line and never destroyed: threads may log
// until the process ends, after static objects are gone.
LogQueue& processLog() {
  static LogQueue* log = [] {
    auto* q = new LogQueue(STDERR_FILENO);
    std::atexit(flushAtExit);
    return q;
  }();
  return *log;
}

}  // namespace

void Log(std::string_view msg) { processLog().Log(msg); }

void StartLog() { processLog(); }

bool FlushLog() { return processLog().Flush(kFlushWait); }

}  // namespace base
