#include "base/clean_path.h"

namespace base {

namespace {

// IsClean tells whether CleanPath would return p unchanged: no empty, "." or
// ".." element and no trailing slash. Most paths asked for already are.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  std::size_t start = p[0] == '/' ? 1 : 0;
  while (true) {
    std::size_t end = p.find('/', start);
    std::string_view elem = p.substr(start, end == std::string_view::npos ? p.npos : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (IsClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Elements of `out` after this offset may be cancelled by "..".
  std::size_t dotdot = out.size();
  std::size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Drop the last element and its separator.
        std::size_t cut = out.rfind('/');
        if (cut == std::string::npos || cut < dotdot) cut = dotdot;
        out.resize(cut);
        if (rooted && out.empty()) out.assign(1, '/');
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (!(out.empty() || (rooted && out.size() == 1))) out.push_back('/');
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s += a;
  // One separator, so that a join of clean parts is clean already.
  if (a.back() != '/' && b.front() != '/') s += '/';
  if (a.back() == '/' && b.front() == '/') b.remove_prefix(1);
  s += b;
  if (IsClean(s)) return s;
  return CleanPath(s);
}

std::string UnderRoot(std::string_view root, std::string_view p) {
  if (root.empty()) root = ".";
  // Cleaned as a rooted path, so that no ".." climbs above the root.
  if (p.starts_with('/')) return IsClean(p) ? JoinPath(root, p) : JoinPath(root, CleanPath(p));
  std::string rooted = "/";
  rooted += p;
  return JoinPath(root, CleanPath(rooted));
}

}  // namespace base
