/*
 * Sorts a connection by at most two bytes and keeps no state, so after kNeedMore the caller can
 * simply call again with a longer head.
 */
#include "tls/first_bytes.h"

namespace tls {

FirstBytes ClassifyFirstBytes(std::string_view head) {
  if (head.empty()) return FirstBytes::kNeedMore;
  const unsigned char first = static_cast<unsigned char>(head[0]);
  if (first == 0x16) {
    if (head.size() < 2) return FirstBytes::kNeedMore;
    return head[1] == 0x03 ? FirstBytes::kTls : FirstBytes::kUnknown;
  }
  if (first >= 'A' && first <= 'Z') return FirstBytes::kPlainHttp;
  return FirstBytes::kUnknown;
}

}  // namespace tls
