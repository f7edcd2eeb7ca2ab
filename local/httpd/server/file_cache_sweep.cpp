#include "httpd/server/file_cache_sweep.h"

#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "httpd/static/file_meta_cache.h"
#include "httpd/static/open_file_cache.h"

namespace httpd {

void SweepFileCacheOn(boost::asio::io_context& loop) {
  // The pending wait owns the timer: it lives as long as the loop does.
  auto timer = std::make_shared<boost::asio::steady_timer>(loop);
  struct Sweep {
    std::shared_ptr<boost::asio::steady_timer> timer;
    void Arm() {
      timer->expires_after(OpenFileCache::kIdle);
      timer->async_wait([self = *this](const boost::system::error_code& ec) mutable {
        if (ec) return;
        ThisThreadFileCache().Sweep();
        ThisThreadMetaCache().Sweep();
        self.Arm();
      });
    }
  };
  Sweep{std::move(timer)}.Arm();
}

}  // namespace httpd
