// Uploaded files are served with a type sniffed from their first bytes. Any
// content gets a type, decided by its first 512 bytes alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "httpd/http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string_view type = httpd::DetectContentType(content);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(httpd::DetectContentType(content.substr(0, 512)) == type);
  return 0;
}
