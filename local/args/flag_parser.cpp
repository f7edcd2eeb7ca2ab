/*
 * Parses command-line flags into cells shared with whoever defined them. Flags are defined first,
 * each with a default that is stored in its cell and kept as text for the usage message; parsing
 * then overwrites the cells word by word. Syntax and value errors are written to the output stream
 * together with the usage text and also returned. Parsing stops at the first error, and values
 * stored before it stay in place.
 */
#include "args/flag_parser.h"

#include <cstdint>
#include <sstream>
#include <utility>

#include "args/duration_text.h"
#include "args/number_text.h"
#include "args/value_format.h"
#include "base/quote.h"

namespace args {
namespace {

constexpr std::string_view parseError = "parse error";
constexpr std::string_view rangeError = "value out of range";

// The default text that counts as "nothing set" for a kind; the usage message leaves such defaults
// out.
std::string ZeroText(FlagKind kind) {
  switch (kind) {
    case FlagKind::Int:
    case FlagKind::Float:
      return "0";
    case FlagKind::String:
      return "";
    case FlagKind::Bool:
      return "false";
    case FlagKind::Duration:
      return "0s";
  }
  return "";
}

std::string_view KindValueName(FlagKind kind) {
  switch (kind) {
    case FlagKind::Int:
      return "int";
    case FlagKind::String:
      return "string";
    case FlagKind::Duration:
      return "duration";
    case FlagKind::Float:
      return "float";
    case FlagKind::Bool:
      return "";
  }
  return "";
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. The replacement used below contains the newline
  // being replaced, so searching from the same place would never end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

FlagParser::FlagParser(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}

base::Error FlagParser::Define(FlagKind kind, const std::string& name, const std::string& usage,
                               Value def, FlagCellRef& cell) {
  // Such names could never be matched: Parse strips at most two dashes and refuses a third, and it
  // cuts the name at the first "=".
  if (!name.empty() && name[0] == '-')
    return base::Error("flag " + base::Quote(name) + " begins with -");
  if (name.find('=') != std::string::npos)
    return base::Error("flag " + base::Quote(name) + " contains =");
  if (flags_.count(name) != 0) return base::Error("flag redefined: " + name);
  // The default's text has to be taken here, before the next line moves the value away.
  Flag flag{kind, usage, FormatValue(def), std::make_shared<FlagCell>()};
  flag.cell->value = std::move(def);
  // The caller gets the same cell that Parse fills, so later values reach it without another
  // lookup. When a definition is refused, cell is left untouched.
  cell.cell = flag.cell;
  flags_.emplace(name, std::move(flag));
  return {};
}

bool FlagParser::setFromText(Flag& flag, const std::string& text, std::string& reason) {
  // Assumed up front, so each failing branch has a reason; only the number kinds replace it, when
  // the value is out of range.
  reason = parseError;
  switch (flag.kind) {
    case FlagKind::Int: {
      std::int64_t v;
      NumError e = ReadInt(text, v);
      if (e == NumError::Range) reason = rangeError;
      if (e != NumError::None) return false;
      flag.cell->value = v;
      return true;
    }
    case FlagKind::Float: {
      double v;
      NumError e = ReadFloat64(text, v);
      if (e == NumError::Range) reason = rangeError;
      if (e != NumError::None) return false;
      flag.cell->value = v;
      return true;
    }
    case FlagKind::String:
      flag.cell->value = text;
      return true;
    case FlagKind::Bool: {
      bool v;
      if (!ReadBool(text, v)) return false;
      flag.cell->value = v;
      return true;
    }
    case FlagKind::Duration: {
      Duration v;
      // The reader's own message is dropped, so an overlong duration is reported as a plain "parse
      // error" too.
      if (ParseDuration(text, v)) return false;
      flag.cell->value = v;
      return true;
    }
  }
  return false;
}

base::Error FlagParser::fail(std::string text) const {
  out_ << text << '\n';
  PrintUsage();
  return base::Error(std::move(text));
}

// The words must not include the program name, since the first word that is not a flag ends the
// parsing without an error. A lone "-" counts as such a word.
base::Error FlagParser::Parse(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size();) {
    const std::string& word = words[i];
    if (word.size() < 2 || word[0] != '-') return {};
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) return {};  // "--" ends the flags
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    // Moves past the flag now, so that words[i] is its possible value further down.
    ++i;
    bool hasValue = false;
    std::string value;
    // The name cannot begin with "=", so an "=" found is a separator.
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      // Only the first "=" separates: "-name=a=b" sets name to "a=b". The value is copied before
      // the name is cut short.
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only after the lookup fails, so a program can define its own "help" or "h".
      if (name == "help" || name == "h") {
        PrintUsage();
        return base::Error(std::string(HelpRequestedText));
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    std::string reason;
    // A boolean never takes the following word: in "-verbose false" the flag becomes true and
    // "false" ends the parsing. Turning it off takes "-verbose=false".
    if (flag.kind == FlagKind::Bool) {
      if (!hasValue) value = "true";
      if (!setFromText(flag, value, reason))
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": " +
                    reason);
      continue;
    }
    // hasValue keeps "-name=", an empty value, apart from "-name", which takes the next word even
    // if that begins with a dash, as in "-count -5".
    if (!hasValue) {
      if (i == words.size()) return fail("flag needs an argument: -" + name);
      value = words[i++];
    }
    if (!setFromText(flag, value, reason))
      return fail("invalid value " + base::Quote(value) + " for flag -" + name + ": " + reason);
  }
  return {};
}

void FlagParser::PrintUsage() const {
  std::ostringstream b;
  if (name_.empty()) {
    b << "Usage:\n";
  } else {
    b << "Usage of " << name_ << ":\n";
  }
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    std::string usage = flag.usage;
    std::string valueName(KindValueName(flag.kind));
    // A word in back quotes names the value and is shown without the quotes.
    if (std::size_t open = usage.find('`'); open != std::string::npos) {
      if (std::size_t close = usage.find('`', open + 1); close != std::string::npos) {
        // "a `fraction` of the whole" gives the value name "fraction" and the text "a fraction of
        // the whole". A single back quote is left as it is.
        valueName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
      }
    }
    if (!valueName.empty()) entry += " " + valueName;
    // Four characters are the indent, the dash and a one-letter name, which leaves room for the
    // help text on the same line; anything longer moves it to the next.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += ReplaceAll(usage, "\n", "\n    \t");
    // Compared as text. String defaults are quoted, so that blanks in them can be seen.
    if (flag.defaultText != ZeroText(flag.kind)) {
      entry += " (default " +
               (flag.kind == FlagKind::String ? base::Quote(flag.defaultText) : flag.defaultText) +
               ")";
    }
    b << entry << '\n';
  }
  out_ << b.str();
}

}  // namespace args
