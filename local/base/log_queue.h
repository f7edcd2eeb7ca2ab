#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace base {

// LogQueue writes log lines to one descriptor from a thread of its own, so
// that whoever logs never waits for the reader: a terminal paused with
// Ctrl-S, a pager, a stuck log collector. What is queued is bounded; a line
// that finds the queue full is dropped and counted, and once the writer gets
// its next lines out it writes one line saying how many were dropped:
//
//   2026/12/21 09:30:00 delete "a/b" failed from 127.0.0.1:51234: "no such file"
//   2026/12/21 09:30:41 1734 log lines dropped
//
// Each line is at most kMaxLine bytes, date prefix and line feed included; a
// longer one is cut with kCutMarker. Lines go out whole, in writes of at most
// kMaxLine bytes: on a pipe, writes up to PIPE_BUF (4096 on Linux) are never
// split or interleaved with another writer's, so every line starts with a date.
class LogQueue {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::string_view kCutMarker = "...[cut]";
  // What the lines waiting to be written may take, their strings included:
  // 250 lines of the longest kind, some 6000 of the usual ones.
  static constexpr std::size_t kCapacity = 1 << 20;

  using Clock = std::function<std::time_t()>;

  // fd stays the caller's. now gives the time each line is stamped with, when
  // it is logged: tests pass a clock of their own.
  explicit LogQueue(int fd, std::size_t capacity = kCapacity, Clock now = {});
  // Writes what is queued, then ends the writer. Only tests destroy one: the
  // process's own lives until the process ends.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Log queues msg as one line, prefixed with the local date and time
  // ("2026/12/21 09:30:00 "); a line feed is added unless msg ends in one.
  // It never waits for the descriptor.
  void Log(std::string_view msg);
  // Flush waits until the lines queued before the call are written, or for
  // timeout; it tells whether they were.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  std::string line(std::string_view msg, std::time_t when) const;
  void run();
  void writeLines(const std::deque<std::string>& lines);
  void writeWhole(const char* p, std::size_t n);

  const int fd_;
  const std::size_t capacity_;
  const Clock now_;

  std::mutex mu_;
  std::condition_variable wake_;     // the writer: lines, drops or stopping
  std::condition_variable written_;  // Flush: a batch is out
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;  // what the lines queued or being written take
  std::uint64_t dropped_ = 0;
  std::uint64_t queuedCount_ = 0;   // lines ever queued
  std::uint64_t writtenCount_ = 0;  // of those, written or given up on
  bool stopping_ = false;
  std::thread writer_;  // last: it starts once the rest is made
};

}  // namespace base
