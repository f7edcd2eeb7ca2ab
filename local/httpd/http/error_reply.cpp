/*
 * Adjusts the header fields before WriteHeader sends the status, then writes text and line feed as
 * one body; fields it doesn't touch stay.
 */
#include "httpd/http/error_reply.h"

#include <string>

namespace httpd {

void ReplyError(ResponseWriter& w, std::string_view text, int code) {
  HeaderMap& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace httpd
