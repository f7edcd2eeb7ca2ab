/*
 * Settles typed arguments by letting four sources overwrite one another in turn, the command line
 * last. The first stage to fail keeps the later ones from running. The flag stage differs from the
 * others: it seeds a parser with the values reached so far, parses, and copies every cell back, so
 * an argument without a flag comes out with its earlier value. Lookups depend on the parsed mark
 * that Parse leaves behind.
 */
#include "args/argset.h"

#include <cstdlib>

#include "args/command_line.h"
#include "args/flag_parser.h"
#include "args/value_format.h"

namespace args {
namespace {

// Gives T{} when v holds another kind, so callers get a usable value without checking.
template <typename T>
T Held(const Value& v) {
  const T* x = v.As<T>();
  return x ? *x : T{};
}

}  // namespace

ArgSet NewArgSet(std::vector<std::string> configFiles) {
  ArgSet set;
  set.configFiles = std::move(configFiles);
  return set;
}

void ArgSet::Append(Type argType, const std::string& key, const std::string& help, Value def) {
  args.push_back(NewArg(argType, key, help, std::move(def)));
}

Arg* ArgSet::Get(std::string_view key) const {
  if (!parsed) return nullptr;
  // Both names are tested per argument, so an earlier Flag match beats a later Env match.
  for (const auto& arg : args)
    if (arg->Env == key || arg->Flag == key) return arg.get();
  return nullptr;
}

std::string ArgSet::GetString(std::string_view key) const {
  const Arg* arg = Get(key);
  return arg ? arg->GetString() : std::string();
}

bool ArgSet::GetBool(std::string_view key) const {
  const Arg* arg = Get(key);
  return arg && arg->GetBool();
}

base::Error ArgSet::Parse() {
  if (parsed) return {};
  base::Error err = setValueFromDefaults();
  if (!err) err = setValueFromFiles();
  if (!err) err = setValueFromEnv();
  if (!err) err = setValueFromFlags();
  // Set even after a failure, so Get can show whatever was settled before the error.
  parsed = true;
  return err;
}

base::Error ArgSet::setValueFromDefaults() {
  for (const auto& arg : args)
    if (base::Error err = arg->Set(arg->Default)) return err;
  return {};
}

base::Error ArgSet::setValueFromFiles() {
  for (const std::string& path : configFiles)
    if (base::Error err = setValueFromFile(path)) return err;
  return {};
}

base::Error ArgSet::setValueFromEnv() {
  for (const auto& arg : args) {
    // An empty variable is still present and is passed on.
    const char* value = std::getenv(arg->Env.c_str());
    if (value == nullptr) continue;
    if (base::Error err = arg->Set(std::string(value))) return err;
  }
  return {};
}

base::Error ArgSet::setValueFromFlags() {
  std::vector<std::string> words = CommandLine();
  FlagParser parser(words.empty() ? std::string() : words.front());
  for (const auto& arg : args) {
    FlagKind kind;
    Value def;
    switch (arg->ArgType) {
      case INT:
        kind = FlagKind::Int;
        def = Held<std::int64_t>(arg->Value);
        break;
      case STRING:
        kind = FlagKind::String;
        def = Held<std::string>(arg->Value);
        break;
      case BOOL:
        kind = FlagKind::Bool;
        def = Held<bool>(arg->Value);
        break;
      case DURATION:
        kind = FlagKind::Duration;
        def = Held<Duration>(arg->Value);
        break;
      case TIME:
        kind = FlagKind::String;
        // The date travels as text, so the time of day is lost even when no flag is given: 23:30
        // on 2019-12-25 comes back as midnight.
        def = FormatDate(Held<Time>(arg->Value));
        break;
      case FLOAT:
        kind = FlagKind::Float;
        def = static_cast<double>(Held<float>(arg->Value));
        break;
      default:
        return base::Error("unknown type, cannot set from flag");
    }
    FlagCellRef cell;
    if (base::Error err = parser.Define(kind, arg->Flag, arg->Help, std::move(def), cell))
      return err;
    // From here Default refers to the parser's cell, which the copy-back loop needs; the declared
    // default is gone.
    arg->Default = std::move(cell);
  }
  // The program name is skipped, but only when there is one.
  if (base::Error err = parser.Parse({words.begin() + (words.empty() ? 0 : 1), words.end()}))
    return err;
  for (const auto& arg : args) {
    // Overwritten before Set converts it, so a refused TIME text stays in Value.
    arg->Value = Held<FlagCellRef>(arg->Default).cell->value;
    if (arg->ArgType == TIME || arg->ArgType == FLOAT) {
      args::Value taken = arg->Value;
      if (base::Error err = arg->Set(taken)) return err;
    }
  }
  return {};
}

}  // namespace args
