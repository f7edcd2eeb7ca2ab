/*
 * Keeps header fields in a list in the order they were added and finds them by scanning it,
 * ignoring ASCII case. Names are put in canonical form once, by Add; lookups compare against the
 * caller's spelling without building a canonical copy. Get and Values return views into the stored
 * fields, so a later change to the map can invalidate them.
 */
#include "httpd/header_map.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace httpd {
namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// SameName compares a stored canonical name with any spelling of a name.
bool SameName(std::string_view canonical, std::string_view name) {
  return base::EqualFold(canonical, name);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A byte outside the token set leaves the whole name as given: letters already changed are
    // undone by copying the name again. Otherwise "content-TYPE" becomes "Content-Type".
    if (!kTokenChars[u]) {
      out.assign(name);
      return out;
    }
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper) {
      c = base::AsciiLower(c);
    }
    upper = c == '-';
  }
  return out;
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // Removing first folds several fields of this name into one, which goes to the end of the list.
  Del(name);
  Add(name, value);
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  // A missing field and an empty value both read as empty here; Has tells them apart.
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace httpd
