#pragma once

#include <cstdio>
#include <string>

#include "args/value.h"

namespace args {

// A decoded value as "kind content", so that test tables can state both at
// once: "int64 31", "float64 1000", "string 2021-03-04", "[bool true]".
inline std::string DecodedText(const Value& v) {
  if (v.IsAbsent()) return "<nil>";
  if (auto* i = v.As<std::int64_t>()) return "int64 " + std::to_string(*i);
  if (auto* u = v.As<std::uint64_t>()) return "uint64 " + std::to_string(*u);
  if (auto* d = v.As<double>()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return std::string("float64 ") + buf;
  }
  if (auto* s = v.As<std::string>()) return "string " + *s;
  if (auto* b = v.As<bool>()) return *b ? "bool true" : "bool false";
  if (auto* l = v.As<List>()) {
    std::string out = "[";
    for (const auto& item : l->items) out += (out.size() > 1 ? ", " : "") + DecodedText(item);
    return out + "]";
  }
  if (auto* m = v.As<Map>()) {
    std::string out = "{";
    for (const auto& [k, item] : m->entries) {
      out += (out.size() > 1 ? ", " : "") + k + ": " + DecodedText(item);
    }
    return out + "}";
  }
  return std::string(KindName(v));
}

}  // namespace args
