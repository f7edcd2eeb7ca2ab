#pragma once

#include <boost/asio/io_context.hpp>

namespace httpd {

// After a load that held much memory, glibc keeps what it got back in the
// free lists of every thread that served it, resident, and on its own gives
// back only the top of each heap: a crowd of clients that came and went
// would leave the server tens of MiB larger. A budget that drained asks for
// a trim; one serving loop does it a moment later, once the connections'
// last frees are done.

// RequestTrim asks for the free pages of every thread's heap to go back to
// the system soon. Any thread may call it.
void RequestTrim();

// TrimOn is a loop-start hook (Server::OnLoopStart): the first loop it runs
// on checks once a second for a requested trim and does it.
void TrimOn(boost::asio::io_context& loop);

}  // namespace httpd
