#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Lane is the kind of work a job is, which decides the threads that run it.
enum class Lane {
  kCpu,       // short work that only computes (compressing a block)
  kBlocking,  // work that may wait long on a disk or a mount (fsync, removing a tree)
};

// WorkPool runs jobs on fixed sets of threads, one set a lane, each lane in the
// order its jobs were queued. It bounds how many cores background work takes,
// whoever queues it; callers bound how much they queue. The lanes share no
// thread, so a compression never waits behind a removal of a big tree or a
// slow fsync however many of those are queued. Destroying the pool drops the
// jobs not yet started and waits for the running ones.
class WorkPool {
 public:
  WorkPool(unsigned cpuThreads, unsigned blockingThreads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Post queues job on lane. A job must not throw.
  void Post(Lane lane, std::function<void()> job);
  unsigned Threads(Lane lane) const;

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    std::condition_variable cv;
    unsigned threads = 0;
  };

  Queue& queueOf(Lane lane) { return lane == Lane::kCpu ? cpu_ : blocking_; }
  void start(Queue& q, unsigned threads);
  void run(Queue& q);

  std::mutex mu_;
  Queue cpu_;
  Queue blocking_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
