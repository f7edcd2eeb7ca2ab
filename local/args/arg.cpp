/*
 * Builds settings and converts incoming values to their declared type. NewArg stores the default
 * as given; Set then dispatches on ArgType, takes a value of the right kind directly, converts the
 * other kinds it allows and hands text to the readers. The accessors look at both ArgType and the
 * kind held, so they give zero values until the two agree.
 */
#include "args/arg.h"

#include <cmath>
#include <limits>

#include "args/case_fold.h"
#include "args/civil_time.h"
#include "args/duration_text.h"
#include "args/number_text.h"
#include "args/time_text.h"
#include "args/value_format.h"

namespace args {
namespace {

// The float as an integer when it is a whole number within int64.
bool WholeInt64(double f, std::int64_t& out) {
  // 2^63 is exact as a double; every double below it in magnitude converts.
  constexpr double bound = 9223372036854775808.0;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. It
  // must precede the cast, which is undefined out of range. The upper end is excluded because 2^63
  // does not fit in int64, while -2^63 does.
  if (!(f >= -bound && f < bound) || std::trunc(f) != f) return false;
  out = static_cast<std::int64_t>(f);
  return true;
}

// The nearest float32; beyond its range an infinity, as IEEE rounding gives.
float Narrow(double f) {
  if (std::isnan(f)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double overflow = 3.4028235677973366e38;  // FLT_MAX plus half an ulp
  // Exactly halfway counts as overflow, since rounding to even goes up from FLT_MAX.
  if (f >= overflow) return std::numeric_limits<float>::infinity();
  if (f <= -overflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(f);
}

}  // namespace

std::unique_ptr<Arg> NewArg(Type argType, const std::string& key, const std::string& help,
                            args::Value def) {
  auto arg = std::make_unique<Arg>();
  arg->Env = ToUpper(key);
  arg->Flag = ToLower(key);
  arg->Help = help;
  // Copied before the move below; the other way round, Default would get a moved-from value.
  arg->Default = def;
  arg->Value = std::move(def);
  arg->ArgType = argType;
  return arg;
}

base::Error Arg::Set(const args::Value& value) {
  auto incompatible = [&] {
    return base::Error("incompatible set of type " + std::string(KindName(value)) + " for arg $" +
                       Env + "/-" + Flag + " type " + std::string(args::String(ArgType)));
  };
  // Null unless value holds text. Each case tries its other kinds first and then relies on this
  // test before reading *text.
  const std::string* text = value.As<std::string>();
  switch (ArgType) {
    case INT: {
      if (value.Is<std::int64_t>()) {
        Value = value;
        return {};
      }
      // The readers fill a local, so a failed conversion leaves Value as it was.
      std::int64_t n;
      if (const double* f = value.As<double>()) {
        if (!WholeInt64(*f, n)) return incompatible();
        Value = n;
        return {};
      }
      if (!text) return incompatible();
      if (NumError e = ReadDecimalInt(*text, n); e != NumError::None) return ParseError(*text, e);
      Value = n;
      return {};
    }
    case STRING:
      if (!text) return incompatible();
      Value = value;
      return {};
    case BOOL: {
      if (value.Is<bool>()) {
        Value = value;
        return {};
      }
      bool b;
      if (!text) return incompatible();
      if (!ReadBool(*text, b)) return ParseError(*text, NumError::Syntax);
      Value = b;
      return {};
    }
    case DURATION: {
      if (value.Is<Duration>()) {
        Value = value;
        return {};
      }
      Duration d;
      if (!text) return incompatible();
      if (base::Error err = ParseDuration(*text, d)) return err;
      Value = d;
      return {};
    }
    case TIME: {
      if (value.Is<Time>()) {
        Value = value;
        return {};
      }
      // A duration means that long from now, so setting 1h stores the current time plus one hour.
      if (const Duration* d = value.As<Duration>()) {
        std::optional<Time> t = Add(Now(), *d);
        if (!t) return base::Error("time out of range: now plus " + FormatDuration(*d));
        Value = *t;
        return {};
      }
      Time t;
      if (!text) return incompatible();
      if (base::Error err = ParseTime(*text, t)) return err;
      Value = t;
      return {};
    }
    case FLOAT: {
      if (value.Is<float>()) {
        Value = value;
        return {};
      }
      if (const double* f = value.As<double>()) {
        Value = Narrow(*f);
        return {};
      }
      if (const std::int64_t* n = value.As<std::int64_t>()) {
        Value = static_cast<float>(*n);
        return {};
      }
      if (!text) return incompatible();
      float f;
      // A failure here is not final: the text gets a second try as a decimal integer, and that
      // reader's error is the one returned. So "1e39", too big for a float32, is reported as
      // invalid syntax, not as out of range.
      if (ReadFloat32(*text, f) == NumError::None) {
        Value = f;
        return {};
      }
      std::int64_t n;
      if (NumError e = ReadDecimalInt(*text, n); e != NumError::None) return ParseError(*text, e);
      Value = static_cast<float>(n);
      return {};
    }
  }
  // Reached when ArgType is none of the enumerators above.
  return incompatible();
}

std::string Arg::String() const {
  return "[" + std::string(args::String(ArgType)) + " $" + Env + "/-" + Flag + ", " +
         FormatValue(Value) + " from " + FormatValue(Default) + ", help " + Help + "]";
}

std::string Arg::GetString() const {
  const std::string* s = Value.As<std::string>();
  // The type alone is not enough: a STRING arg with an int64 default holds no text until Set
  // succeeds, and gives "".
  return ArgType == STRING && s ? *s : std::string();
}

bool Arg::GetBool() const {
  const bool* b = Value.As<bool>();
  return ArgType == BOOL && b && *b;
}

std::int64_t Arg::GetInt() const {
  const std::int64_t* n = Value.As<std::int64_t>();
  return ArgType == INT && n ? *n : 0;
}

Time Arg::GetTime() const {
  const Time* t = Value.As<Time>();
  return ArgType == TIME && t ? *t : Time{};
}

}  // namespace args
