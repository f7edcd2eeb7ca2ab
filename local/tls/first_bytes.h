#pragma once

#include <string_view>

namespace tls {

enum class FirstBytes {
  kNeedMore,   // too few bytes to tell yet
  kTls,        // a TLS record of type handshake: 0x16, then major version 3
  kPlainHttp,  // an upper-case letter, as every HTTP method starts
  kUnknown,    // neither (SSL 2, a lower-case method, binary): close
};

// ClassifyFirstBytes tells from the first bytes of a new connection on the
// shared port what the client speaks. One byte decides everything but a
// 0x16, which needs the second.
FirstBytes ClassifyFirstBytes(std::string_view head);

}  // namespace tls
