#pragma once

#include <boost/asio/io_context.hpp>

namespace httpd {

// SweepFileCacheOn sweeps the open-file and file metadata caches of the
// thread that runs loop (ThisThreadFileCache, ThisThreadMetaCache) every
// OpenFileCache::kIdle, also when no request comes to do it. Call it on that thread, as a
// Server::OnLoopStart hook.
void SweepFileCacheOn(boost::asio::io_context& loop);

}  // namespace httpd
