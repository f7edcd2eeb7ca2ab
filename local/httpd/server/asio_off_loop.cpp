#include "httpd/server/asio_off_loop.h"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

namespace httpd {
namespace {

struct AsioJob final : OffLoop::Job {
  bool Done() const override { return done; }

  std::function<void()> fn;
  bool done = false;  // read and written on the task's loop only
  base::Error failure;
};

}  // namespace

AsioOffLoop::AsioOffLoop(base::WorkPool& pool, boost::asio::any_io_executor loop,
                         boost::asio::yield_context& yield)
    : pool_(pool), loop_(std::move(loop)), yield_(yield) {}

AsioOffLoop::~AsioOffLoop() {
  if (waker_) waker_->timer = nullptr;
}

OffLoop::JobPtr AsioOffLoop::Start(std::function<void()> fn, Lane lane) {
  // Made at the first job: most tasks never start one.
  if (!waker_) waker_ = std::make_shared<Waker>();
  auto job = std::make_shared<AsioJob>();
  job->fn = std::move(fn);
  pool_.Post(lane, [job, waker = waker_, loop = loop_] {
    job->failure = RunCatching(job->fn);
    job->fn = nullptr;  // what fn holds goes now, not when the task gets to it
    // The post orders the job's writes before the loop's reads of them.
    boost::asio::post(loop, [job, waker] {
      job->done = true;
      if (waker->timer != nullptr) waker->timer->cancel();
    });
  });
  return job;
}

base::Error AsioOffLoop::Wait(Job& j) {
  auto& job = static_cast<AsioJob&>(j);
  if (!job.done) {
    if (!timer_) {
      timer_.emplace(loop_);
      waker_->timer = &*timer_;
    }
    // Every report cancels the timer; the one for this job ends the wait.
    while (!job.done) {
      timer_->expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      timer_->async_wait(yield_[ec]);
    }
  }
  return job.failure;
}

}  // namespace httpd
