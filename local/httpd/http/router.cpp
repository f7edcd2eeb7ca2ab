/*
 * Dispatches requests by path prefix over a list kept in order of falling pattern length, so the
 * first match is the longest. An unclean path is redirected before the list is consulted, and a
 * path that matches nothing gets a plain 404.
 */
#include "httpd/http/router.h"

#include <algorithm>

#include "base/clean_path.h"
#include "httpd/http/redirect.h"
#include "httpd/http/url_escape.h"

namespace httpd {
namespace {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  // Declared outside the block because p may point into it until the function returns.
  std::string rooted;
  if (p[0] != '/') {
    rooted.assign(1, '/');
    rooted += p;
    p = rooted;
  }
  std::string out = base::CleanPath(p);
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace

void Router::Handle(std::string pattern, Handler h) {
  // Finds the first shorter pattern, so equal lengths keep their order of registration and the
  // earlier of two identical patterns wins.
  auto at = std::find_if(routes_.begin(), routes_.end(),
                         [&](const auto& e) { return e.first.size() < pattern.size(); });
  routes_.insert(at, {std::move(pattern), std::move(h)});
}

void Router::operator()(ResponseWriter& w, Request& r) const {
  std::string clean = CleanRequestPath(r.path);
  if (clean != r.path) {
    // The path was decoded and needs escaping again, while rawQuery is still encoded and is
    // appended as it is.
    std::string url = EscapePath(clean);
    if (!r.rawQuery.empty()) {
      url += '?';
      url += r.rawQuery;
    }
    Redirect(w, r, url, 301);
    return;
  }
  for (const auto& [pattern, h] : routes_) {
    if (r.path.compare(0, pattern.size(), pattern) == 0) {
      h(w, r);
      return;
    }
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { (*this)(w, r); };
}

}  // namespace httpd
