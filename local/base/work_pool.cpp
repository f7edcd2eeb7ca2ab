/*
 * Each lane has its own job queue, condition variable and threads, while one mutex guards both
 * queues and the stop flag. Post adds a job and wakes one thread of that lane; run takes jobs from
 * the front until the destructor sets the flag.
 */
#include "base/work_pool.h"

#include <utility>

namespace base {

WorkPool::WorkPool(unsigned cpuThreads, unsigned blockingThreads) {
  start(cpu_, cpuThreads);
  start(blocking_, blockingThreads);
}

WorkPool::~WorkPool() {
  {
    // Setting the flag under the mutex keeps a thread from missing it between testing its
    // condition and going to sleep. The lock is released before the joins, since threads need it
    // to see the flag.
    std::lock_guard lock(mu_);
    stopping_ = true;
    cpu_.jobs.clear();
    blocking_.jobs.clear();
  }
  cpu_.cv.notify_all();
  blocking_.cv.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::start(Queue& q, unsigned threads) {
  // With no thread, a lane would accept jobs that never run.
  if (threads == 0) threads = 1;
  q.threads = threads;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, &q] { run(q); });
}

void WorkPool::Post(Lane lane, std::function<void()> job) {
  Queue& q = queueOf(lane);
  {
    std::lock_guard lock(mu_);
    q.jobs.push_back(std::move(job));
  }
  q.cv.notify_one();
}

unsigned WorkPool::Threads(Lane lane) const {
  return lane == Lane::kCpu ? cpu_.threads : blocking_.threads;
}

void WorkPool::run(Queue& q) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      q.cv.wait(lock, [&] { return stopping_ || !q.jobs.empty(); });
      if (stopping_) return;
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    // Runs without the lock, so other threads can take jobs meanwhile and the job itself may call
    // Post.
    job();
  }
}

}  // namespace base
