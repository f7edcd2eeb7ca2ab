#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// WorkPool runs jobs on a fixed set of threads, in the order they were queued.
// It bounds how many cores background work takes, whoever queues it; callers
// bound how much they queue. Destroying the pool drops the jobs not yet
// started and waits for the running ones.
class WorkPool {
 public:
  explicit WorkPool(unsigned threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Post queues job. A job must not throw.
  void Post(std::function<void()> job);
  unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
