/*
 * Turns the value of an Authorization field into a name and a password, or into nothing. The text
 * is trimmed, split at its first space, decoded from base64 and, once checked for bad UTF-8 and
 * control characters, split at the first colon. A step that fails ends the parse with no
 * credentials.
 */
#include "accounts/basic_credentials.h"

#include <cstddef>
#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"

namespace accounts {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// decodeBase64 decodes padded base64 (RFC 4648 section 4) into out.
bool decodeBase64(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (in.ends_with("==")) {
    pad = 2;
  } else if (in.ends_with('=')) {
    pad = 1;
  }
  in.remove_suffix(pad);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : in) {
    const int v = base64Value(c);
    if (v < 0) return false;
    // Each character adds 6 bits and a byte leaves once 8 are held: for "YT", 24 and 19 make 1555,
    // and 1555 >> 4 is 97, 'a', with 4 bits held over.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  return true;
}

bool plainText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    // A size of 0 has to end the loop, because i would never advance.
    if (r.size == 0 || r.value < 0x20 || r.value == 0x7f) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicCredentials(std::string_view authorization) {
  authorization = base::TrimBlanks(authorization);
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !base::EqualFold(authorization.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  std::string decoded;
  if (!decodeBase64(base::TrimBlanks(authorization.substr(space + 1)), decoded))
    return std::nullopt;
  const std::size_t colon = decoded.find(':');
  if (colon == 0 || colon == std::string::npos || !plainText(decoded)) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

}  // namespace accounts
