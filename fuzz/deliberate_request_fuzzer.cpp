// Input lines: the method, the Host, then header fields "Name: value". The
// decision holds its invariants: HEAD is always refused, an upload is never
// held to a stricter rule than a delete, and another site's mark always wins.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "tallowbin/deliberate_request.h"

using tallowbin::deliberateRefusal;
using tallowbin::Operation;
using tallowbin::Refusal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  httpd::Request r;
  for (int line = 0; !in.empty(); ++line) {
    std::string_view text = TakeLine(in);
    if (line == 0) {
      r.method = text;
    } else if (line == 1) {
      r.host = text;
    } else {
      std::size_t colon = text.find(':');
      std::string_view value = colon == std::string_view::npos ? "" : text.substr(colon + 1);
      r.header.Add(text.substr(0, colon), value);
    }
  }

  const Refusal del = deliberateRefusal(r, Operation::kDelete);
  const Refusal up = deliberateRefusal(r, Operation::kUpload);
  FUZZ_CHECK((r.method == "HEAD") == (del == Refusal::kHead));
  FUZZ_CHECK(up != Refusal::kNotNavigation);
  if (del == Refusal::kNone) FUZZ_CHECK(up == Refusal::kNone);
  if (del == Refusal::kForeign) FUZZ_CHECK(up == Refusal::kForeign);

  r.header.Add("Sec-Fetch-Site", "cross-site");
  if (r.method != "HEAD") FUZZ_CHECK(deliberateRefusal(r, Operation::kDelete) == Refusal::kForeign);
  return 0;
}
