#include "gziphttp/can.h"

#include <string_view>

namespace gziphttp {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool Can(const httpd::Request& r) {
  for (std::string_view value : r.header.Values("Accept-Encoding")) {
    while (true) {
      std::size_t comma = value.find(',');
      if (trimSpace(value.substr(0, comma)) == "gzip") return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace gziphttp
