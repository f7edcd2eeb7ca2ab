// The input, as text, is set on an argument of each type and read by each
// number, duration and time reader. A Set that succeeds leaves a value of the
// type's kind, one that fails leaves the value as it was, and a duration that
// reads formats and reads back to itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "args/arg.h"
#include "args/duration_text.h"
#include "args/number_text.h"
#include "args/time_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (args::Type t :
       {args::INT, args::STRING, args::BOOL, args::DURATION, args::TIME, args::FLOAT}) {
    std::unique_ptr<args::Arg> arg = args::NewArg(t, "k", "help", args::Value());
    if (base::Error err = arg->Set(text)) {
      FUZZ_CHECK(arg->Value.IsAbsent());
    } else {
      FUZZ_CHECK(args::KindName(arg->Value) == args::String(t));
    }
  }

  std::int64_t i;
  double d;
  float f;
  bool b;
  args::ReadDecimalInt(text, i);
  args::ReadInt(text, i);
  args::ReadFloat64(text, d);
  args::ReadFloat32(text, f);
  args::ReadBool(text, b);
  args::Time when;
  args::ParseTime(text, when);
  args::Duration dur;
  if (!args::ParseDuration(text, dur)) {
    args::Duration back;
    FUZZ_CHECK(!args::ParseDuration(args::FormatDuration(dur), back) && back == dur);
  }
  return 0;
}
