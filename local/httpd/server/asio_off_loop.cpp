#include "httpd/off_loop.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

namespace httpd {
namespace {

// runCatching runs fn and keeps the text of what it threw: a job's exception
// must not end the pool's thread.
void runCatching(const std::function<void()>& fn, std::string& failure, bool& failed) {
  try {
    fn();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown exception";
  }
}

base::Error failureOf(bool failed, const std::string& failure) {
  if (!failed) return {};
  return base::Error("off-loop work failed: " + failure);
}

}  // namespace

OffLoop::OffLoop(base::WorkPool& pool, boost::asio::any_io_executor loop,
                 boost::asio::yield_context& yield)
    : pool_(pool), loop_(std::move(loop)), yield_(yield) {}

OffLoop::~OffLoop() {
  if (waker_) waker_->timer = nullptr;
}

OffLoop::JobPtr OffLoop::Start(std::function<void()> fn, Lane lane) {
  // Made at the first job: most tasks never start one.
  if (!waker_) waker_ = std::make_shared<Waker>();
  auto job = std::make_shared<Job>();
  job->fn_ = std::move(fn);
  pool_.Post(lane, [job, waker = waker_, loop = loop_] {
    runCatching(job->fn_, job->failure_, job->failed_);
    job->fn_ = nullptr;  // what fn holds goes now, not when the task gets to it
    // The post orders the job's writes before the loop's reads of them.
    boost::asio::post(loop, [job, waker] {
      job->done_ = true;
      if (waker->timer != nullptr) waker->timer->cancel();
    });
  });
  return job;
}

base::Error OffLoop::Wait(Job& job) {
  if (!job.done_) {
    if (!timer_) {
      timer_.emplace(loop_);
      waker_->timer = &*timer_;
    }
    // Every report cancels the timer; the one for this job ends the wait.
    while (!job.done_) {
      timer_->expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      timer_->async_wait(yield_[ec]);
    }
  }
  return failureOf(job.failed_, job.failure_);
}

base::Error RunOffLoop(Request& r, std::function<void()> fn, Lane lane) {
  if (r.offLoop == nullptr) {
    std::string failure;
    bool failed = false;
    runCatching(fn, failure, failed);
    return failureOf(failed, failure);
  }
  OffLoop::JobPtr job = r.offLoop->Start(std::move(fn), lane);
  return r.offLoop->Wait(*job);
}

base::Error RunErrorOffLoop(Request& r, std::function<base::Error()> fn, Lane lane) {
  // The job owns its result: it may finish after the task has gone.
  auto result = std::make_shared<base::Error>();
  if (auto err = RunOffLoop(
          r, [fn = std::move(fn), result] { *result = fn(); }, lane))
    return err;
  return *result;
}

}  // namespace httpd
