#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/work_pool.h"
#include "httpd/core/request.h"

namespace httpd {

// The pool's lanes: compression goes to kCpu, work that can wait on the disk
// or a mount (fsync, removing a tree, reading a big directory) to kBlocking,
// so that neither kind waits behind the other.
using Lane = base::Lane;

// OffLoop lets a handler, which runs inside its connection's task on a serving
// loop, have work done on the server's work pool while only that task waits:
// the loop goes on serving its other connections. Work that takes long
// (compressing a large body, fsync, removing a big tree) belongs there, not on
// the loop. The serving loops implement it (server/asio_off_loop.h); one is
// made per connection task and used by that task only.
class OffLoop {
 public:
  // Job is one piece of work handed to the pool.
  class Job {
   public:
    virtual ~Job() = default;
    // Done tells whether the work has run; on the task's loop only.
    virtual bool Done() const = 0;
  };
  using JobPtr = std::shared_ptr<Job>;

  // Start queues fn on the pool's lane and returns at once. fn runs on another
  // thread and may outlive the request that started it (when the connection
  // breaks off), so it must own what it touches, shared pointers and all. It
  // must not touch the connection.
  virtual JobPtr Start(std::function<void()> fn, Lane lane) = 0;
  // Wait suspends the task until job, one that this OffLoop started, has run
  // and returns the text of an exception that it threw, if any.
  virtual base::Error Wait(Job& job) = 0;
  // Threads is the size of the pool's lane, for callers that size their
  // batches to it.
  virtual unsigned Threads(Lane lane) const = 0;

 protected:
  ~OffLoop() = default;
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

// RunCatching runs fn and gives the text of what it threw as an error: a
// job's exception must not end the pool's thread.
base::Error RunCatching(const std::function<void()>& fn);

}  // namespace httpd
