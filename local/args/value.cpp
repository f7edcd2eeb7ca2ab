/*
 * Looks up a value's kind name by its variant index.
 */
#include "args/value.h"

namespace args {

std::string_view KindName(const Value& v) {
  static constexpr std::string_view names[] = {AbsentName, "int64", "float64",  "float32",
                                               "string",   "bool",  "duration", "time",
                                               "list",     "map",   "uint64",   "*flag"};
  // Checks the count only; the names must also follow the order of Value::Variant.
  static_assert(std::size(names) == std::variant_size_v<Value::Variant>);
  return names[v.v.index()];
}

}  // namespace args
