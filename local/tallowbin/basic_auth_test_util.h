/*
 * Joins a name and a password and encodes them as padded Base64, ready to be sent as a header
 * value.
 */
#pragma once

// Test support: the Authorization field of the Basic scheme.

#include <string>
#include <string_view>

namespace tallowbin::testing {

inline std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned casts a byte above 127 would be sign-extended over its neighbours.
    // "Man" is 0x4D616E, cut into 19, 22, 5, 46: "TWFu".
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  // One byte left gives two digits ("M" is "TQ=="), two give three ("Ma" is "TWE=").
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// BasicAuth is the Authorization value for name and password.
inline std::string BasicAuth(std::string_view name, std::string_view password) {
  // The first colon ends the name, so name must not contain one; password may.
  return "Basic " + Base64(std::string(name) + ":" + std::string(password));
}

}  // namespace tallowbin::testing
