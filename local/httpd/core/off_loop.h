#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/work_pool.h"
#include "httpd/request.h"

namespace httpd {

// The pool's lanes: compression goes to kCpu, work that can wait on the disk
// or a mount (fsync, removing a tree, reading a big directory) to kBlocking,
// so that neither kind waits behind the other.
using Lane = base::Lane;

// OffLoop lets a handler, which runs inside its connection's task on a serving
// loop, have work done on the server's work pool while only that task waits:
// the loop goes on serving its other connections. Work that takes long
// (compressing a large body, fsync, removing a big tree) belongs there, not on
// the loop.
//
// A finished job reports back by a post to the task's own loop, so the job's
// completion and the task's wait meet on one thread and need no lock. One is
// made per connection task and used by that task only.
class OffLoop {
 public:
  // Job is one piece of work handed to the pool.
  class Job {
   public:
    bool Done() const { return done_; }

   private:
    friend class OffLoop;
    std::function<void()> fn_;
    bool done_ = false;  // read and written on the task's loop only
    std::string failure_;
    bool failed_ = false;
  };
  using JobPtr = std::shared_ptr<Job>;

  OffLoop(base::WorkPool& pool, boost::asio::any_io_executor loop,
          boost::asio::yield_context& yield);
  ~OffLoop();
  OffLoop(const OffLoop&) = delete;
  OffLoop& operator=(const OffLoop&) = delete;

  // Start queues fn on the pool's lane and returns at once. fn runs on another
  // thread and may outlive the request that started it (when the connection
  // breaks off), so it must own what it touches, shared pointers and all. It
  // must not touch the connection.
  JobPtr Start(std::function<void()> fn, Lane lane = Lane::kBlocking);
  // Wait suspends the task until job has run and returns the text of an
  // exception that it threw, if any.
  base::Error Wait(Job& job);
  // Threads is the size of the pool's lane, for callers that size their
  // batches to it.
  unsigned Threads(Lane lane) const { return pool_.Threads(lane); }

 private:
  // The part that a job's report may find after the task is gone.
  struct Waker {
    boost::asio::steady_timer* timer = nullptr;  // null once the task is gone
  };

  base::WorkPool& pool_;
  boost::asio::any_io_executor loop_;
  boost::asio::yield_context& yield_;
  std::optional<boost::asio::steady_timer> timer_;  // made at the first wait
  std::shared_ptr<Waker> waker_;
};

// RunOffLoop runs fn on the lane of the server's work pool and suspends only
// the calling request's task until fn has returned. A request that no
// connection serves (one made by hand, in a test) runs fn at once on the
// calling thread. It returns the text of an exception that fn threw, if any.
base::Error RunOffLoop(Request& r, std::function<void()> fn, Lane lane = Lane::kBlocking);

// RunErrorOffLoop is RunOffLoop for work that reports its failure as an error
// value: it returns that error, or the text of what fn threw.
base::Error RunErrorOffLoop(Request& r, std::function<base::Error()> fn,
                            Lane lane = Lane::kBlocking);

}  // namespace httpd
