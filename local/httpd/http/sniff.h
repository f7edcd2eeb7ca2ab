#pragma once

#include <string_view>

namespace httpd {

// DetectContentType classifies content by its first bytes (at most 512 are
// considered), following the WHATWG MIME Sniffing rules for an unknown type as
// a server applies them. It always returns a type; "application/octet-stream"
// when nothing matches and the bytes look binary.
std::string_view DetectContentType(std::string_view data);

}  // namespace httpd
