// Any Authorization value gives credentials or none, and credentials always
// have a name without ':' and no control characters in either part.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "accounts/basic_credentials.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::optional<accounts::BasicCredentials> got = accounts::ParseBasicCredentials(value);
  if (!got) return 0;
  FUZZ_CHECK(!got->name.empty() && got->name.find(':') == std::string_view::npos);
  for (char c : got->name + got->password)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
