// Any text decodes as a JSON configuration document or gives an error, in
// bounded time and memory.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "args/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  args::Map out;
  args::DecodeJSON(std::string_view(reinterpret_cast<const char*>(data), size), out);
  return 0;
}
