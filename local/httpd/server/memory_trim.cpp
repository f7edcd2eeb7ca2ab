#include "httpd/server/memory_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace httpd {
namespace {

std::atomic<bool> requested{false};
std::atomic<bool> running{false};

}  // namespace

void RequestTrim() { requested.store(true, std::memory_order_relaxed); }

void TrimOn(boost::asio::io_context& loop) {
  if (running.exchange(true)) return;
  // The pending wait owns the timer: it lives as long as the loop does.
  struct Check {
    std::shared_ptr<boost::asio::steady_timer> timer;
    void Arm() {
      timer->expires_after(std::chrono::seconds(1));
      timer->async_wait([self = *this](const boost::system::error_code& ec) mutable {
        if (ec) return;
        // It walks every heap, a few milliseconds at most, once per load.
        if (requested.exchange(false, std::memory_order_relaxed)) ::malloc_trim(0);
        self.Arm();
      });
    }
  };
  Check{std::make_shared<boost::asio::steady_timer>(loop)}.Arm();
}

}  // namespace httpd
