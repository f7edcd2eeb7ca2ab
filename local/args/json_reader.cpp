/*
 * Turns JSON text into a Map by feeding the nlohmann SAX parser's events to a builder that keeps a
 * stack of open containers. Opening an object or array pushes a frame; closing it pops the frame
 * and places the finished container in its parent, or in the root when none is left. A callback
 * that returns false stops the parse and leaves its reason in the builder's error. The caller's
 * map is emptied first and filled only when the whole text is valid and its top level is an
 * object.
 */
#include "args/json_reader.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace args {
namespace {

// Values are destroyed and copied recursively, so nesting is bounded to keep
// a hostile file from exhausting the stack.
constexpr std::size_t kMaxDepth = 1000;

// Builds Values straight from the parser's events: no intermediate document,
// and a repeated key can replace the earlier value in place.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Absent{}); }
  bool boolean(bool val) override { return put(val); }
  bool number_integer(number_integer_t val) override { return put(static_cast<double>(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(static_cast<double>(val)); }
  bool number_float(number_float_t val, const string_t&) override { return put(val); }
  bool string(string_t& val) override { return put(std::move(val)); }
  bool binary(binary_t&) override { return put(Absent{}); }  // not produced by text JSON

  bool start_object(std::size_t) override { return open(Map{}); }
  // The key waits in the enclosing object's frame until its value is complete, even when that
  // value is a container with frames of its own above it.
  bool key(string_t& val) override {
    stack_.back().key = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(List{}); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = base::Error(ex.what());
    return false;
  }

  Value root;
  base::Error error;

 private:
  struct Frame {
    Value container;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;  // key -> position in the map
  };

  bool open(Value container) {
    // Checked before the push, so 1000 containers may be open at once and the 1001st is refused.
    // The top-level object counts as one.
    if (stack_.size() >= kMaxDepth) {
      error = base::Error("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  bool close() {
    // The frame has to be popped before put runs, because put takes the top of the stack as the
    // parent.
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(done));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (auto* list = std::get_if<List>(&f.container.v)) {
      list->items.push_back(std::move(v));
      return true;
    }
    auto& entries = std::get<Map>(f.container.v).entries;
    // entries.size() is the position the new entry will get, so this must come before the append.
    // The index copies the key, leaving f.key free to be moved into the entry. A repeated key
    // keeps its first position: p=a, q=1, p=b ends as p=b, q=1.
    auto [it, fresh] = f.index.try_emplace(f.key, entries.size());
    if (fresh) {
      entries.emplace_back(std::move(f.key), std::move(v));
    } else {
      entries[it->second].second = std::move(v);
    }
    return true;
  }

  std::vector<Frame> stack_;
};

// Covers only what DecodeJSON passes on after ruling out null and objects, so whatever remains is
// a number.
std::string_view jsonKindName(const Value& v) {
  if (v.Is<List>()) return "an array";
  if (v.Is<std::string>()) return "a string";
  if (v.Is<bool>()) return "a boolean";
  return "a number";
}

}  // namespace

base::Error DecodeJSON(std::string_view text, Map& out) {
  // Emptied up front so that neither a failure nor a null document leaves earlier entries behind.
  out.entries.clear();
  Builder b;
  try {
    // strict: anything after the document is a syntax error
    if (!nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true)) {
      return b.error ? b.error : base::Error("json: cannot decode document");
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Error(e.what());
  }
  if (b.root.IsAbsent()) return {};
  auto* m = std::get_if<Map>(&b.root.v);
  if (m == nullptr) {
    return base::Error("json: top level must be an object, not " +
                       std::string(jsonKindName(b.root)));
  }
  out = std::move(*m);
  return {};
}

}  // namespace args
