/*
 * Stores header fields in a vector whose first used_ entries are live, while the tail keeps
 * removed ones so that their strings can be reused. Names are made canonical when Add stores them,
 * and lookups compare without regard to case, so they need no canonical copy. Views handed out
 * point into the stored strings and may not survive a change to the map.
 */
#include "httpd/core/header_map.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace httpd {
namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  // The string_view leaves out the literal's closing NUL, which therefore stays a non-token byte.
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// SameName compares a stored canonical name with any spelling of a name.
bool SameName(std::string_view canonical, std::string_view name) {
  return base::EqualFold(canonical, name);
}

}  // namespace

// The case tables for CanonicalizeInto; bytes other than letters map to
// themselves.
constexpr std::array<char, 256> CaseTable(bool upper) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    char v = static_cast<char>(c);
    if (upper && c >= 'a' && c <= 'z') v = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') v = static_cast<char>(c + 32);
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}
constexpr std::array<char, 256> kUpper = CaseTable(true);
constexpr std::array<char, 256> kLower = CaseTable(false);

// CanonicalizeInto puts the canonical form of name into out, reusing out's
// storage.
void CanonicalizeInto(std::string_view name, std::string& out) {
  out.assign(name);
  bool upper = true;
  bool token = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    token &= kTokenChars[u];
    c = upper ? kUpper[u] : kLower[u];
    upper = c == '-';
  }
  // The original is restored from name, so name must not view out's own storage, which the loop
  // has changed by now.
  if (!token) out.assign(name);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  CanonicalizeInto(name, out);
  return out;
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (used_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[used_++];
  CanonicalizeInto(name, f.first);
  f.second.assign(value);
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end: setting A in a map of A, B gives B, A.
  Del(name);
  Add(name, value);
}

void HeaderMap::Del(std::string_view name) {
  // The removed fields go behind the used ones, where Add reuses them.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    if (SameName(fields_[i].first, name)) continue;
    // The entries from kept up to i are all removed ones, so swapping keeps the survivors in
    // order: deleting A from A, B, A, C leaves B, C, A, A with two in use.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  used_ = kept;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const Field& f : Fields()) {
    if (SameName(f.first, name)) return f.second;
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  auto fields = Fields();
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : Fields()) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace httpd
