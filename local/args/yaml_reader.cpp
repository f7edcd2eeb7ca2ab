#include "args/yaml_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/ascii.h"

namespace args {
namespace {

// Values are destroyed and copied recursively, so nesting is bounded to keep
// a hostile file from exhausting the stack.
constexpr std::size_t kMaxDepth = 1000;
// Aliases copy their anchor's value; without a bound a few lines of nested
// aliases expand exponentially.
constexpr std::size_t kMaxAliasedValues = 100000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// digitValue is the digit's value, or 99 (above every base) for a foreign character.
int digitValue(char c) {
  int d = base::HexValue(c);
  return d < 0 ? 99 : d;
}

// Rewrites digits of base 2 or 8 as hexadecimal digits, so that a value too
// large for 64 bits can be rounded to a double by the hexadecimal reader.
std::string toHexDigits(std::string_view digits, int base) {
  const int bitsPerDigit = base == 2 ? 1 : 3;
  std::vector<bool> bits;
  for (char c : digits) {
    int d = digitValue(c);
    for (int i = bitsPerDigit - 1; i >= 0; --i) bits.push_back((d >> i) & 1);
  }
  while (bits.size() % 4 != 0) bits.insert(bits.begin(), false);
  std::string hex;
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    int d = bits[i] << 3 | bits[i + 1] << 2 | bits[i + 2] << 1 | bits[i + 3];
    hex.push_back(base::HexDigit(static_cast<unsigned>(d)));
  }
  return hex;
}

double signedInf(bool neg) {
  return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// An integer literal with its base prefix, sign already removed.
std::optional<Value> resolveInteger(std::string_view body, bool neg) {
  int base = 10;
  std::string_view digits = body;
  if (body.size() >= 2 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X') {
      base = 16, digits = body.substr(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, digits = body.substr(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, digits = body.substr(2);
    } else {
      base = 8, digits = body.substr(1);
    }
  }
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [&](char c) { return digitValue(c) < base; })) {
    return std::nullopt;
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(digitValue(c));
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
      break;
    }
    mag = mag * base + d;
  }
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!overflow) {
    if (!neg) {
      if (mag <= kMaxSigned) return Value(static_cast<std::int64_t>(mag));
      return Value(mag);
    }
    if (mag <= kMaxSigned + 1) return Value(static_cast<std::int64_t>(0 - mag));
  }
  // Outside both 64-bit ranges: the nearest double.
  double d = 0;
  std::string hex;
  if (base == 10) {
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (r.ec == std::errc::result_out_of_range) d = signedInf(false);
  } else {
    if (base != 16) {
      hex = toHexDigits(digits, base);
      digits = hex;
    }
    auto r =
        std::from_chars(digits.data(), digits.data() + digits.size(), d, std::chars_format::hex);
    if (r.ec == std::errc::result_out_of_range) d = signedInf(false);
  }
  return Value(neg ? -d : d);
}

// Whether a decimal float text (no sign) is at least one in magnitude.
bool aboveOne(std::string_view body) {
  auto e = body.find_first_of("eE");
  std::string_view mant = body.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = body.substr(e + 1);
    bool negExp = es.starts_with('-');
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
    auto r = std::from_chars(es.data(), es.data() + es.size(), exp);
    if (r.ec != std::errc()) exp = std::numeric_limits<int>::max();  // saturate
    if (negExp) exp = -exp;
  }
  // With the digits read as 0.DDD, the value is below one when the point
  // moves left of the first non-zero digit.
  auto dot = mant.find('.');
  long long point = static_cast<long long>(dot == std::string_view::npos ? mant.size() : dot);
  std::string digits(mant.substr(0, point));
  if (dot != std::string_view::npos) digits += mant.substr(dot + 1);
  auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return false;
  return point - static_cast<long long>(first) + exp > 0;
}

// The float forms: digits with an optional fraction, or a fraction alone, then
// an optional exponent. Sign already removed.
std::optional<Value> resolveFloat(std::string_view body, bool neg) {
  std::size_t i = 0;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  // The reader leaves d unset outside the double range; round as IEEE
  // arithmetic does, to infinity above it and to zero below it.
  if (r.ec == std::errc::result_out_of_range) d = aboveOne(body) ? signedInf(false) : 0.0;
  return Value(neg ? -d : d);
}

Value resolvePlain(const std::string& s) {
  static const std::unordered_map<std::string_view, Value> words = {
      {"y", true},        {"Y", true},        {"yes", true},    {"Yes", true},
      {"YES", true},      {"true", true},     {"True", true},   {"TRUE", true},
      {"on", true},       {"On", true},       {"ON", true},     {"n", false},
      {"N", false},       {"no", false},      {"No", false},    {"NO", false},
      {"false", false},   {"False", false},   {"FALSE", false}, {"off", false},
      {"Off", false},     {"OFF", false},     {"~", Absent{}},  {"null", Absent{}},
      {"Null", Absent{}}, {"NULL", Absent{}}, {"", Absent{}},
  };
  if (auto it = words.find(s); it != words.end()) return it->second;
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (s == inf || (s.size() == inf.size() + 1 && (s[0] == '+' || s[0] == '-') &&
                     std::string_view(s).substr(1) == inf)) {
      return signedInf(s[0] == '-');
    }
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  if (!(isDigit(s[0]) || s[0] == '+' || s[0] == '-' || s[0] == '.')) return s;
  std::string t;
  std::copy_if(s.begin(), s.end(), std::back_inserter(t), [](char c) { return c != '_'; });
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (auto v = resolveInteger(body, neg)) return *v;
  if (auto v = resolveFloat(body, neg)) return *v;
  return s;
}

Value resolveScalar(const std::string& tag, const std::string& value) {
  // "!" is the tag of quoted and block scalars (and of an explicit "!").
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return value;
  // Other explicit tags are not enforced; the scalar is read as a plain one.
  return resolvePlain(value);
}

// A finished node: its value, the nesting depth and number of values in it,
// and, for a scalar, the text it has as a mapping key.
struct Node {
  Value value;
  std::size_t depth = 0;
  std::size_t count = 1;
  std::optional<std::string> keyText;
};

class Builder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    finish(Node{Absent{}, 0, 1, std::nullopt}, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw YAML::ParserException(mark, "alias refers to a node that contains it");
    }
    aliased_ += it->second.count;
    if (aliased_ > kMaxAliasedValues) {
      throw YAML::ParserException(
          mark, "aliases expand to more than " + std::to_string(kMaxAliasedValues) + " values");
    }
    if (stack_.size() + it->second.depth > kMaxDepth) tooDeep(mark);
    put(Node(it->second));
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    finish(Node{resolveScalar(tag, value), 0, 1, value}, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, List{}, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Map{}, anchor);
  }
  void OnMapEnd() override { close(); }

  std::optional<Value> root;

 private:
  struct Frame {
    Value container;
    YAML::anchor_t anchor;
    std::size_t depth = 0;  // of the deepest child
    std::size_t count = 1;
    bool haveKey = false;  // a key was read and waits for its value
    std::optional<std::string> key;
    std::unordered_map<std::string, std::size_t> index;  // key -> position in the map
  };

  [[noreturn]] static void tooDeep(const YAML::Mark& mark) {
    throw YAML::ParserException(mark,
                                "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  void open(const YAML::Mark& mark, Value container, YAML::anchor_t anchor) {
    if (stack_.size() >= kMaxDepth) tooDeep(mark);
    stack_.push_back(Frame{std::move(container), anchor, 0, 1, false, std::nullopt, {}});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    finish(Node{std::move(f.container), f.depth + 1, f.count, std::nullopt}, f.anchor);
  }

  void finish(Node n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    put(std::move(n));
  }

  void put(Node n) {
    if (stack_.empty()) {
      if (!root) root = std::move(n.value);
      return;
    }
    Frame& f = stack_.back();
    f.depth = std::max(f.depth, n.depth);
    f.count += n.count;
    if (auto* list = std::get_if<List>(&f.container.v)) {
      list->items.push_back(std::move(n.value));
      return;
    }
    if (!f.haveKey) {
      // Only a scalar can name an entry; a null or collection key cannot
      // match a setting, so its entry is dropped.
      f.key = std::move(n.keyText);
      f.haveKey = true;
      return;
    }
    f.haveKey = false;
    if (!f.key) return;
    auto& entries = std::get<Map>(f.container.v).entries;
    auto [it, fresh] = f.index.try_emplace(*f.key, entries.size());
    if (fresh) {
      entries.emplace_back(std::move(*f.key), std::move(n.value));
    } else {
      entries[it->second].second = std::move(n.value);
    }
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Node> anchors_;
  std::size_t aliased_ = 0;
};

std::string_view yamlKindName(const Value& v) {
  if (v.Is<List>()) return "a sequence";
  return "a scalar";
}

}  // namespace

base::Error DecodeYAML(std::string_view text, Map& out) {
  out.entries.clear();
  Builder b;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(b);
  } catch (const YAML::Exception& e) {
    return base::Error(e.what());
  }
  if (!b.root || b.root->IsAbsent()) return {};
  auto* m = std::get_if<Map>(&b.root->v);
  if (m == nullptr) {
    return base::Error("yaml: top level must be a mapping, not " +
                       std::string(yamlKindName(*b.root)));
  }
  out = std::move(*m);
  return {};
}

}  // namespace args
