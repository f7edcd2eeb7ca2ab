#include "base/errno_text.h"

#include <cstring>

#include "base/ascii.h"

namespace base {

std::string ErrnoText(int err) {
  // strerrordesc_np, unlike strerror, fills no buffer shared by threads.
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace base
