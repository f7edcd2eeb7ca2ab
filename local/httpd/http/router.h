#pragma once

#include <string>
#include <utility>
#include <vector>

#include "httpd/core/handler.h"

namespace httpd {

// Router sends each request to the handler of the longest pattern that
// prefixes its path. Patterns end in "/"; "/" matches every path.
//
// Before any handler runs, the path is cleaned: a leading "/" added, repeated
// slashes collapsed, "." removed, ".." resolved (never above "/"), a trailing
// slash kept. A request whose path is not clean is answered by the router with
// 301 to the cleaned path, query kept, and reaches no handler.
class Router {
 public:
  void Handle(std::string pattern, Handler h);

  void operator()(ResponseWriter& w, Request& r) const;
  // AsHandler returns a Handler that calls this router, which must outlive it.
  Handler AsHandler() const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;  // longest pattern first
};

}  // namespace httpd
