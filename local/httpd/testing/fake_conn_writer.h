#pragma once

#include <string>

#include "httpd/core/response_writer.h"
#include "httpd/server/conn_writer.h"
#include "httpd/server/socket_io.h"
#include "httpd/testing/fake_socket.h"

namespace httpd::testutil {

// FakeConnWriter is a connection's response writer (HTTP/1.1, keep-alive)
// over a FakeSocket: for the test of a layer that checks the bytes a client
// would get, framing included, with no server and no socket.
class FakeConnWriter {
 public:
  explicit FakeConnWriter(bool headOnly)
      : io_(sock_, "127.0.0.1:1"),
        conn_(io_, bufs_, headOnly, /*http11=*/true, /*keepAlive=*/true) {}
  FakeConnWriter(const FakeConnWriter&) = delete;
  FakeConnWriter& operator=(const FakeConnWriter&) = delete;

  ResponseWriter& Writer() { return conn_; }
  // Finish completes the response, as the connection does once the handler
  // has returned; false when it could not.
  bool Finish() { return conn_.Finish(); }
  const std::string& Sent() const { return sock_.Sent(); }

 private:
  FakeSocket sock_;
  SocketIo io_;
  ResponseBuffers bufs_;
  ConnResponseWriter conn_;
};

}  // namespace httpd::testutil
