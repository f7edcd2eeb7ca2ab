#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpd/core/header_map.h"

namespace httpd::testutil {

// One HTTP response as it came over the wire.
struct Response {
  std::string proto;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderMap header;
  std::string body;             // de-chunked
  bool chunked = false;         // the body came with Transfer-Encoding: chunked
  bool closeDelimited = false;  // the body ended with the connection
};

// TestClient is a blocking HTTP/1.x client for tests over loopback. It sends
// raw bytes and reads responses one at a time, so a test can reuse a
// keep-alive connection or pipeline several requests before reading. Every wait
// is bounded (10 s by default); running out of time is an error.
class TestClient {
 public:
  TestClient() = default;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient();

  // Connect opens a connection to host (an IPv4 or IPv6 literal) and port.
  base::Error Connect(std::uint16_t port, std::string_view host = "127.0.0.1");
  base::Error Send(std::string_view raw);
  // ReadResponse reads one complete response. Pass headOnly for the answer to a
  // HEAD request, which has no body whatever its headers say. A 1xx response
  // is returned by itself; call again for the final one.
  base::Error ReadResponse(Response& out, bool headOnly = false);
  // RoundTrip is Send followed by ReadResponse.
  base::Error RoundTrip(std::string_view raw, Response& out, bool headOnly = false);
  // ReadUntilClose reads everything until the server closes the connection.
  base::Error ReadUntilClose(std::string& out);
  // ServerClosed tells whether the server closes the connection without
  // sending anything more (waiting for at most the timeout).
  bool ServerClosed();
  // ShutdownWrite half-closes the connection: the server sees the end of input.
  void ShutdownWrite();
  void Close();

  int Fd() const { return fd_; }
  void SetTimeoutMs(int ms) { timeoutMs_ = ms; }

 private:
  // Fill appends the next received bytes to buf_. eof is set, with no error,
  // when the server closed the connection.
  base::Error Fill(bool& eof);
  base::Error ReadLine(std::string& line);
  base::Error ReadExact(std::size_t n, std::string& out);

  int fd_ = -1;
  std::string buf_;  // received, not yet consumed
  int timeoutMs_ = 10000;
};

// Get sends "GET target HTTP/1.1" with "Connection: close" on a new connection
// to 127.0.0.1:port and reads the response.
base::Error Get(std::uint16_t port, std::string_view target, Response& out);

}  // namespace httpd::testutil
