// Input: an If header value. A value that parses has lists with conditions,
// and a list of plain tokens holds for a resource locked with all of them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dav/if_header.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  dav::IfHeader h;
  if (dav::ParseIfHeader(in, h)) return 0;
  FUZZ_CHECK(!h.lists.empty());
  std::size_t tokens = 0;
  for (const dav::IfList& l : h.lists) {
    FUZZ_CHECK(!l.conditions.empty());
    for (const dav::IfCondition& c : l.conditions) {
      FUZZ_CHECK(!c.value.empty());
      tokens += !c.is_etag;
    }
  }
  const std::vector<std::string> submitted = dav::SubmittedTokens(h);
  FUZZ_CHECK(submitted.size() == tokens);
  // A resource that holds every token named makes a list of plain tokens true.
  bool plain_list = false;
  for (const dav::IfList& l : h.lists) {
    bool plain = true;
    for (const dav::IfCondition& c : l.conditions) plain = plain && !c.is_etag && !c.negated;
    plain_list = plain_list || plain;
  }
  const bool holds = dav::EvaluateIf(h, [&](std::string_view) {
    return dav::ResourceState{true, "", submitted};
  });
  FUZZ_CHECK(!plain_list || holds);
  return 0;
}
