#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Rune is one decoded UTF-8 sequence: its code point and its length in bytes.
struct Rune {
  char32_t value;
  std::size_t size;  // 0 when the bytes are not valid UTF-8
};

// DecodeRune decodes the sequence at s[i]. A byte that does not start a valid,
// shortest-form sequence of a code point outside the surrogates gives size 0.
Rune DecodeRune(std::string_view s, std::size_t i);

// AppendRune appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t r);

}  // namespace base
