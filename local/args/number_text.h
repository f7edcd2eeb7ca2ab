#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace args {

// Why a number reader refused its text.
enum class NumError { None, Syntax, Range };

// An optional sign then decimal digits only, fitting int64.
NumError ReadDecimalInt(std::string_view s, std::int64_t& out);

// An optional sign, then decimal digits, or digits after a base prefix: 0x,
// 0o, 0b, or a leading 0 for octal. Underscores may separate digits (and
// follow a prefix). Fits int64.
NumError ReadInt(std::string_view s, std::int64_t& out);

// Decimal floating-point text with an optional exponent, hexadecimal
// floating-point text (0x1.8p3; the p exponent is required), or inf, infinity
// (both optionally signed) and nan in any case. Range means beyond the largest
// finite value; a value too small to hold becomes zero or subnormal.
NumError ReadFloat64(std::string_view s, double& out);
NumError ReadFloat32(std::string_view s, float& out);

// "1", "t", "T", "TRUE", "true", "True" and the same for false; nothing else.
bool ReadBool(std::string_view s, bool& out);

// The error of a text reader: `parsing "s": invalid syntax` or
// `parsing "s": value out of range`.
base::Error ParseError(std::string_view s, NumError why);

}  // namespace args
