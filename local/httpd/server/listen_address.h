#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace httpd {

// A listen address split into its parts. An empty host means every interface.
struct ListenAddress {
  std::string host;        // without brackets: "127.0.0.1", "::1", ""
  std::uint16_t port = 0;  // 0: the system picks one
};

// ParseListenAddress splits "host:port" (":8100", ":", "127.0.0.1:0",
// "[::1]:0"). A malformed address is an error in the listener's words, such
// as "listen tcp: address ::9000: too many colons in address".
base::Error ParseListenAddress(std::string_view addr, ListenAddress& out);

}  // namespace httpd
