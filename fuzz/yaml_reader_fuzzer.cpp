// Any text decodes as a YAML configuration document or gives an error, in
// bounded time and memory: aliases and nesting cannot blow up.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "args/yaml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  args::Map out;
  args::DecodeYAML(std::string_view(reinterpret_cast<const char*>(data), size), out);
  return 0;
}
