// The command line, split at NUL bytes, resolves a set with one argument of
// each type. Whatever the words, resolution ends with an error or with every
// value of its argument's type; what it prints is captured.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "args/argset.h"
#include "args/command_line.h"
#include "fuzz_check.h"

namespace {

struct Setting {
  args::Type type;
  const char* key;
  const char* def;
};
constexpr Setting kSettings[] = {
    {args::INT, "i", "7"},          {args::STRING, "s", "text"},     {args::BOOL, "b", "false"},
    {args::DURATION, "d", "1m30s"}, {args::TIME, "t", "2026-12-21"}, {args::FLOAT, "f", "1.5"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The environment outranks the defaults; keep it out of the way.
  for (const char* env : {"I", "S", "B", "D", "T", "F"}) ::unsetenv(env);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words{"flag_parser_fuzzer"};
  for (std::size_t from = 0; from <= in.size();) {
    std::size_t nul = in.find('\0', from);
    if (nul == std::string_view::npos) nul = in.size();
    words.emplace_back(in.substr(from, nul - from));
    from = nul + 1;
  }
  if (in.empty()) words.pop_back();
  args::SetCommandLine(words);

  args::ArgSet set = args::NewArgSet();
  for (const Setting& s : kSettings) set.Append(s.type, s.key, "help", s.def);
  std::ostringstream out;
  std::streambuf* saved = std::cerr.rdbuf(out.rdbuf());
  base::Error err = set.Parse();
  std::cerr.rdbuf(saved);
  if (err) return 0;
  for (const Setting& s : kSettings) {
    const args::Arg* arg = set.Get(s.key);
    FUZZ_CHECK(arg != nullptr && args::KindName(arg->Value) == args::String(s.type));
  }
  return 0;
}
