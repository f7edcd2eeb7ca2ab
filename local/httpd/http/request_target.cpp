/*
 * Splits a request target into path, query and, for the absolute form, host. The query is cut off
 * before the path is decoded, so an escaped "%3F" stays part of the path.
 */
#include "httpd/http/request_target.h"

#include <boost/url/parse.hpp>

#include "httpd/http/url_escape.h"

namespace httpd {
namespace {

bool SetPath(std::string_view encoded, Request& r) {
  // The NUL test has to follow decoding, since "%00" shows up as a NUL only then.
  if (!PercentDecode(encoded, r.path)) return false;
  return r.path.find('\0') == std::string::npos;
}

}  // namespace

bool ParseRequestTarget(std::string_view target, Request& r) {
  r.path.clear();
  r.rawQuery.clear();
  if (target.empty()) return false;
  if (target[0] == '/' || target == "*") {
    std::size_t q = target.find('?');
    if (q != std::string_view::npos) r.rawQuery.assign(target.substr(q + 1));
    return SetPath(target.substr(0, q), r);
  }
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return false;
  // A URL such as "mailto:x@y" parses but names no host.
  if (!url->has_authority()) return false;
  r.host.assign(url->encoded_host_and_port());
  r.rawQuery.assign(url->encoded_query());
  return SetPath(url->encoded_path(), r);
}

}  // namespace httpd
