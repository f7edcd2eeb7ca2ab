#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "args/arg.h"
#include "base/error.h"

namespace args {

// An ordered set of settings, resolved once by Parse from, lowest first: the
// declared defaults, the configuration files in order, the environment
// (variable Env) and the command line (flag -Flag). Built and resolved on one
// thread; afterwards only read, from any number of threads.
//
// The command line is the one handed over with SetCommandLine
// (args/command_line.h); main should call it before Parse.
class ArgSet {
 public:
  // Adds a new argument (NewArg) at the end. Checks nothing; an argument added
  // after Parse keeps its unconverted default.
  void Append(Type argType, const std::string& key, const std::string& help, Value def);

  // The first argument, in insertion order, whose Env or else Flag equals key
  // exactly; nullptr before Parse or when none matches. The set owns it.
  Arg* Get(std::string_view key) const;

  // Resolves every argument; each stage stops at its first failure and the
  // error is given unchanged. Runs once: the set is marked parsed on every way
  // out, and later calls do nothing and succeed. A command-line failure (and a
  // help request, "flag: help requested") has already printed its line and the
  // usage listing on standard error.
  base::Error Parse();

  // Arg::GetString / GetBool of Get(key); empty text / false when Get finds none.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;

 private:
  friend ArgSet NewArgSet(std::vector<std::string> configFiles);

  base::Error setValueFromDefaults();
  base::Error setValueFromFiles();
  base::Error setValueFromEnv();
  base::Error setValueFromFlags();
  // Reads one JSON or YAML file and Sets the arguments whose Flag it has as a key.
  base::Error setValueFromFile(const std::string& path);

  bool parsed = false;
  std::vector<std::unique_ptr<Arg>> args;
  std::vector<std::string> configFiles;
};

// A new, unparsed, empty set reading the given configuration files in order.
ArgSet NewArgSet(std::vector<std::string> configFiles);

template <typename... Paths>
requires(std::is_convertible_v<Paths, std::string>&&...) ArgSet NewArgSet(Paths&&... paths) {
  return NewArgSet(std::vector<std::string>{std::string(std::forward<Paths>(paths))...});
}

}  // namespace args
