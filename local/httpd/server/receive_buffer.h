#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "httpd/core/mapped_allocator.h"

namespace httpd {

// ReceiveBuffer holds a connection's received bytes that are not parsed yet.
using ReceiveBuffer = boost::beast::basic_flat_buffer<MappedAllocator<char>>;

}  // namespace httpd
