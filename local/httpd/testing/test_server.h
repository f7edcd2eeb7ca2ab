#pragma once

#include <cstdint>
#include <thread>

#include "base/error.h"
#include "httpd/core/handler.h"
#include "httpd/server/server.h"

namespace httpd::testutil {

// TestServer runs a Server for handler on 127.0.0.1 at a port the system picks,
// in a background thread, until it is destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, unsigned threads = 2);
  ~TestServer();

  // Error tells why the server could not listen; Port is 0 then.
  const base::Error& Error() const { return err_; }
  std::uint16_t Port() const { return server_.Port(); }

 private:
  Server server_;
  base::Error err_;
  std::thread thread_;
};

}  // namespace httpd::testutil
