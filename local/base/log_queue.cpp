#include "base/log_queue.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace base {
namespace {

// What a queued line costs beside its bytes.
constexpr std::size_t kLineOverhead = sizeof(std::string);

std::size_t datePrefix(std::time_t when, char (&out)[32]) {
  std::tm local{};
  localtime_r(&when, &local);
  return std::strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S ", &local);
}

// cutPoint backs n off to the start of a UTF-8 sequence, so that a cut line
// holds no half of a character.
std::size_t cutPoint(std::string_view s, std::size_t n) {
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
  return n;
}

}  // namespace

LogQueue::LogQueue(int fd, std::size_t capacity, Clock now)
    : fd_(fd), capacity_(capacity), now_(now ? std::move(now) : [] { return std::time(nullptr); }) {
  // The writer takes no signal: those are for the threads that serve, and a
  // reader that went away gives EPIPE here rather than SIGPIPE.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had (out of memory or tasks): Log writes itself.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LogQueue::~LogQueue() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

std::string LogQueue::line(std::string_view msg, std::time_t when) const {
  char prefix[32];
  const std::size_t n = datePrefix(when, prefix);
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string out;
  if (n + msg.size() + 1 <= kMaxLine) {
    out.reserve(n + msg.size() + 1);
    out.append(prefix, n).append(msg);
  } else {
    const std::size_t keep = cutPoint(msg, kMaxLine - 1 - kCutMarker.size() - n);
    out.reserve(kMaxLine);
    out.append(prefix, n).append(msg.substr(0, keep)).append(kCutMarker);
  }
  out.push_back('\n');
  return out;
}

void LogQueue::Log(std::string_view msg) {
  // Stamped now, whenever the writer gets to it.
  std::string l = line(msg, now_());
  if (!writer_.joinable()) {
    std::lock_guard lock(mu_);  // one line at a time, as the writer would
    writeWhole(l.data(), l.size());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (bytes_ + l.size() + kLineOverhead > capacity_) {
      ++dropped_;
      return;
    }
    bytes_ += l.size() + kLineOverhead;
    ++queuedCount_;
    queue_.push_back(std::move(l));
  }
  wake_.notify_one();
}

bool LogQueue::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queuedCount_;
  return written_.wait_for(lock, timeout, [&] { return writtenCount_ >= target; });
}

void LogQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || dropped_ > 0; });
    if (queue_.empty() && dropped_ == 0) return;  // stopping, and all is out
    std::deque<std::string> batch;
    batch.swap(queue_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    writeLines(batch);
    // Those were queued before the drops; the note goes right after them.
    if (dropped > 0) {
      std::string note = line(std::to_string(dropped) + " log lines dropped", now_());
      writeWhole(note.data(), note.size());
    }
    std::size_t freed = 0;
    for (const std::string& l : batch) freed += l.size() + kLineOverhead;
    const std::size_t count = batch.size();
    batch.clear();
    lock.lock();
    // Room comes back only now: the batch is bounded with the queue.
    bytes_ -= freed;
    writtenCount_ += count;
    written_.notify_all();
  }
}

// writeLines writes lines, as many whole ones to a write as fit in kMaxLine.
void LogQueue::writeLines(const std::deque<std::string>& lines) {
  std::string chunk;
  chunk.reserve(kMaxLine);
  for (const std::string& l : lines) {
    if (chunk.size() + l.size() > kMaxLine) {
      writeWhole(chunk.data(), chunk.size());
      chunk.clear();
    }
    chunk.append(l);
  }
  if (!chunk.empty()) writeWhole(chunk.data(), chunk.size());
}

// writeWhole writes n bytes, waiting for the descriptor as long as it takes.
// A descriptor that fails for good (closed, a reader gone) loses the bytes.
void LogQueue::writeWhole(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking; wait as a blocking one does.
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    return;
  }
}

}  // namespace base
