/*
 * Listens before starting the serving thread; destruction stops the server, then joins the thread,
 * which does not exist if listening failed.
 */
#include "httpd/testing/test_server.h"

#include <utility>

namespace httpd::testutil {

TestServer::TestServer(Handler handler, unsigned threads) : server_(std::move(handler)) {
  err_ = server_.Listen("127.0.0.1:0");
  if (err_) return;
  thread_ = std::thread([this, threads] { server_.Serve(threads); });
}

TestServer::~TestServer() {
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace httpd::testutil
