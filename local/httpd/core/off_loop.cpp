/*
 * Runs a function through a request's OffLoop and waits for it, or calls it on the spot when the
 * request has none; failures come back as errors.
 */
#include "httpd/core/off_loop.h"

#include <exception>
#include <memory>
#include <utility>

namespace httpd {

base::Error RunCatching(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return base::Error(std::string("off-loop work failed: ") + e.what());
  } catch (...) {
    return base::Error("off-loop work failed: unknown exception");
  }
  return {};
}

base::Error RunOffLoop(Request& r, std::function<void()> fn, Lane lane) {
  if (r.offLoop == nullptr) return RunCatching(fn);
  OffLoop::JobPtr job = r.offLoop->Start(std::move(fn), lane);
  return r.offLoop->Wait(*job);
}

base::Error RunErrorOffLoop(Request& r, std::function<base::Error()> fn, Lane lane) {
  // The job owns its result: it may finish after the task has gone.
  auto result = std::make_shared<base::Error>();
  if (auto err = RunOffLoop(
          r, [fn = std::move(fn), result] { *result = fn(); }, lane))
    return err;
  // Reached only when the job itself reported no error, so this is what fn returned.
  return *result;
}

}  // namespace httpd
