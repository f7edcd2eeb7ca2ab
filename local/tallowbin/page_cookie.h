#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "httpd/core/header_map.h"

namespace tallowbin {

// PageCookie is what a browser's delete shows to prove that it was asked for
// on this share's own page. Directory pages set it with SameSite=Strict, which
// browsers attach to no request that a page of another site makes, on any
// host name and over plain HTTP, where fetch metadata is not sent. Its value
// is an HMAC of a fixed label under the server's key: no other site can know
// it, and, HttpOnly, no page's script reads it. Its name comes from the key
// too, so that two shares on one host (cookies ignore ports) keep their
// cookies apart, while instances that share one key accept each other's.
class PageCookie {
 public:
  static constexpr std::size_t kKeySize = 32;
  using Key = std::array<unsigned char, kKeySize>;

  explicit PageCookie(const Key& key);

  // Name and Value are the cookie's; SetCookie is the Set-Cookie field value
  // that a directory page carries.
  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  const std::string& SetCookie() const { return setCookie_; }

  // ShownBy tells whether one of the request's Cookie fields holds the cookie
  // under its name. The value is compared in constant time.
  bool ShownBy(const httpd::HeaderMap& h) const;

 private:
  std::string name_;
  std::string value_;
  std::string setCookie_;
};

// randomPageKey is a key of this process alone, from the system's random
// source; false when that fails.
bool randomPageKey(PageCookie::Key& key);

}  // namespace tallowbin
