// Input lines: the method, the Host, then header fields "Name: value". The
// decision holds its invariants: HEAD is always refused, an upload is never
// held to a stricter rule than a delete, another site's mark always wins, and
// the page cookie (under the fixed key below; the seeds hold its name and
// value) lifts only its own refusal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "tallowbin/deliberate_request.h"
#include "tallowbin/page_cookie.h"

using tallowbin::deliberateRefusal;
using tallowbin::Operation;
using tallowbin::PageCookie;
using tallowbin::Refusal;

namespace {

PageCookie::Key fixedKey() {
  PageCookie::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PageCookie cookie(fixedKey());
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

  const Refusal del = deliberateRefusal(r, Operation::kDelete, cookie);
  const Refusal up = deliberateRefusal(r, Operation::kUpload, cookie);
  FUZZ_CHECK((r.method == "HEAD") == (del == Refusal::kHead));
  FUZZ_CHECK(up != Refusal::kNotNavigation);
  FUZZ_CHECK(up != Refusal::kNoPageCookie);
  if (del == Refusal::kNone) FUZZ_CHECK(up == Refusal::kNone);
  if (del == Refusal::kForeign) FUZZ_CHECK(up == Refusal::kForeign);
  if (del == Refusal::kNoPageCookie) FUZZ_CHECK(!cookie.ShownBy(r.header));

  // Shown, the cookie leaves every other refusal as it was.
  r.header.Add("Cookie", "x=1; " + cookie.Name() + "=" + cookie.Value());
  FUZZ_CHECK(cookie.ShownBy(r.header));
  const Refusal shown = deliberateRefusal(r, Operation::kDelete, cookie);
  FUZZ_CHECK(shown == (del == Refusal::kNoPageCookie ? Refusal::kNone : del));

  r.header.Add("Sec-Fetch-Site", "cross-site");
  if (r.method != "HEAD")
    FUZZ_CHECK(deliberateRefusal(r, Operation::kDelete, cookie) == Refusal::kForeign);
  return 0;
}
