/*
 * Computes the clean form of each request's decoded path and compares it with the path received:
 * an equal one passes inward, a different one is escaped and answered with a redirect.
 */
#include "tallowbin/clean_paths.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/clean_path.h"
#include "httpd/http/redirect.h"
#include "httpd/http/url_escape.h"

namespace tallowbin {
namespace {

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted.assign(1, '/');
    rooted += p;
    p = rooted;
  }
  std::string out = base::CleanPath(p);
  // CleanPath drops a trailing slash: "/a/b/../" comes back as "/a" and becomes "/a/" here.
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace

httpd::Handler cleanPaths(httpd::Handler foo) {
  return [foo = std::move(foo)](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string clean = cleanRequestPath(r.path);
    if (clean == r.path) {
      foo(w, r);
      return;
    }
    std::string url = httpd::EscapePath(clean);
    if (!r.rawQuery.empty()) {
      url += '?';
      url += r.rawQuery;
    }
    httpd::Redirect(w, r, url, 301);
  };
}

}  // namespace tallowbin
