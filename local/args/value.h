#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace args {

// A signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The zone a point in time is shown in.
struct Zone {
  enum class Kind { UTC, Local, Fixed };
  Kind kind = Kind::UTC;
  int offsetSeconds = 0;  // east of UTC; used by Fixed
  std::string name;       // abbreviation shown for Fixed, such as "CEST"
};

// An instant with nanosecond precision and the zone it is shown in.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  Zone zone;
};

struct Value;

// A decoded sequence of a configuration file.
struct List {
  std::vector<Value> items;
};

// A decoded mapping of a configuration file, keys in document order, each once.
struct Map {
  std::vector<std::pair<std::string, Value>> entries;
};

// The storage a command-line flag fills; the command-line stage keeps a
// reference to it in an argument's Default.
struct FlagCell;
struct FlagCellRef {
  std::shared_ptr<FlagCell> cell;
};

struct Absent {};

// A dynamic value: absent, or exactly one value of one kind. Kinds are told
// apart exactly, so an unsigned integer is not a signed one.
struct Value {
  using Variant = std::variant<Absent, std::int64_t, double, float, std::string, bool, Duration,
                               Time, List, Map, std::uint64_t, FlagCellRef>;
  Variant v;

  Value() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Value>)Value(T&& x)
      : v(std::forward<T>(x)) {}  // NOLINT: implicit on purpose, like a literal
  Value(const char* s) : v(std::string(s)) {}

  bool IsAbsent() const { return std::holds_alternative<Absent>(v); }
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v);
  }
};

// The name of the kind a value holds: "int64", "float64", "float32", "string",
// "bool", "duration", "time", "list", "map", "uint64", "*flag"; for an absent
// value, AbsentName.
std::string_view KindName(const Value& v);
inline constexpr std::string_view AbsentName = "<nil>";

}  // namespace args
