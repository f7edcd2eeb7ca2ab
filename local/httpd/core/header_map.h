#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpd {

// CanonicalHeaderKey returns the canonical form of a header field name: the
// first letter and every letter after a "-" in upper case, the rest in lower
// case ("content-type" -> "Content-Type"). A name holding a byte that is not a
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// HeaderMap holds header fields by canonical name, several values per name, in
// the order they were added. Every operation canonicalises the name it is
// given, so "content-type" and "Content-Type" are the same field.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;  // canonical name, value

  // Add appends a value to the field.
  void Add(std::string_view name, std::string_view value);
  // Set replaces all values of the field with this one.
  void Set(std::string_view name, std::string_view value);
  // Del removes the field.
  void Del(std::string_view name);
  // Get returns the first value of the field, or the empty text.
  std::string_view Get(std::string_view name) const;
  // Has tells whether the field is present, even with an empty value.
  bool Has(std::string_view name) const;
  // Values returns every value of the field in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  std::span<const Field> Fields() const { return {fields_.data(), used_}; }
  bool Empty() const { return used_ == 0; }
  // Clear removes every field, and keeps their storage for the next ones.
  void Clear() { used_ = 0; }
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;  // the first used_ are the fields; the rest are spare
  std::size_t used_ = 0;
};

}  // namespace httpd
