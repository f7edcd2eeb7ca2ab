#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "httpd/core/header_map.h"

namespace httpd {

struct ReadResult {
  std::size_t n = 0;  // bytes placed in the buffer; 0 with no error is the end of the body
  base::Error err;
};

// A request body, read on demand. Reading suspends only the connection's own task.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Read fills up to buf.size() bytes. It returns n > 0, or n == 0 at the end of
  // the body, or an error (a broken connection, a malformed chunked body).
  virtual ReadResult Read(std::span<char> buf) = 0;
};

class HeldMemory;
class OffLoop;
struct RequestMemo;

// An incoming request as the layers see it.
struct Request {
  std::string method;    // "GET", as sent; a HEAD is served as its GET (see head)
  bool head = false;     // sent as HEAD: answered as GET, with the body left out
  std::string target;    // the request target as sent, such as "/a%20b?x=1"
  std::string path;      // the target's path, percent-decoded; holds no NUL byte
  std::string rawQuery;  // the text after "?", not decoded; empty when none
  HeaderMap header;      // canonical names
  int protoMajor = 1;
  int protoMinor = 1;
  std::string host;            // the Host field, or the authority of an absolute-form target
  std::string remoteAddr;      // "ip:port" of the peer, for the log
  BodyReader* body = nullptr;  // never null while a handler runs; empty for a request without body
  // What the layers of this request have worked out (request_memo.h); null
  // for a request that no connection serves.
  RequestMemo* memo = nullptr;
  // The serving task's way to have work done off its loop (off_loop.h); null
  // for a request that no connection serves.
  OffLoop* offLoop = nullptr;
  // The request's shares of the server's budgets for upload buffers and for
  // compressed output (held_memory.h); null for a request that no
  // connection serves, which then holds what it needs unbounded.
  HeldMemory* uploadMemory = nullptr;
  HeldMemory* responseMemory = nullptr;
  // The account the request's credentials name, once a layer has checked
  // them; empty for a visitor without valid credentials. For the log.
  std::string account;
};

}  // namespace httpd
