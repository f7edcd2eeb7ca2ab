#pragma once

#include <sys/stat.h>

#include <string>

namespace httpd {

// RequestMemo holds what the layers of one request work out and ask again,
// so that they pay once and agree. The connection owns one, reached through
// Request::memo, and clears it before each request it reads; a request made
// by hand has none, and its layers work everything out afresh.
struct RequestMemo {
  // The last StatForRequest (request_stat.h).
  struct Stat {
    bool valid = false;
    std::string path;
    int err = 0;
    struct stat st {};
  };

  void Clear() { stat.valid = false; }

  Stat stat;
};

}  // namespace httpd
