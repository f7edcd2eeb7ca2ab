#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/work_pool.h"
#include "httpd/core/off_loop.h"

namespace httpd {

// AsioOffLoop is OffLoop for a connection task on a serving loop. A finished
// job reports back by a post to the task's own loop, so the job's completion
// and the task's wait meet on one thread and need no lock.
class AsioOffLoop final : public OffLoop {
 public:
  AsioOffLoop(base::WorkPool& pool, boost::asio::any_io_executor loop,
              boost::asio::yield_context& yield);
  ~AsioOffLoop();
  AsioOffLoop(const AsioOffLoop&) = delete;
  AsioOffLoop& operator=(const AsioOffLoop&) = delete;

  JobPtr Start(std::function<void()> fn, Lane lane) override;
  base::Error Wait(Job& job) override;
  unsigned Threads(Lane lane) const override { return pool_.Threads(lane); }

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

}  // namespace httpd
