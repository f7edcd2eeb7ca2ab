// Input lines: the method, the file's modification time in seconds, then
// header fields "Name: value". The evaluation gives one of its answers, and
// every date that parses formats and parses back to itself.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "httpd/http/http_date.h"
#include "httpd/http/preconditions.h"

namespace {

// The seconds of years 0000 to 9999, the years an HTTP date can show.
constexpr std::int64_t kFirstDate = -62167219200;
constexpr std::int64_t kLastDate = 253402300799;

void CheckRoundTrip(std::int64_t t) {
  if (t < kFirstDate || t > kLastDate) return;
  std::optional<std::int64_t> back = httpd::ParseHttpDate(httpd::FormatHttpDate(t));
  FUZZ_CHECK(back && *back == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  httpd::Request r;
  std::int64_t mod = 0;
  for (int line = 0; !in.empty(); ++line) {
    std::string_view text = TakeLine(in);
    if (line == 0) {
      r.method = text;
    } else if (line == 1) {
      std::from_chars(text.data(), text.data() + text.size(), mod);
    } else {
      std::size_t colon = text.find(':');
      std::string_view value = colon == std::string_view::npos ? "" : text.substr(colon + 1);
      r.header.Add(text.substr(0, colon), value);
      if (std::optional<std::int64_t> t = httpd::ParseHttpDate(value)) CheckRoundTrip(*t);
    }
  }
  CheckRoundTrip(mod);

  httpd::PreconditionResult res = httpd::EvaluatePreconditions(r, mod);
  FUZZ_CHECK(res.status == 0 || res.status == 304 || res.status == 412);
  FUZZ_CHECK(!res.useRange || (res.status == 0 && r.method == "GET"));
  if (httpd::NotModifiedSince(r, mod)) FUZZ_CHECK(r.method == "GET" || r.method == "HEAD");
  return 0;
}
