#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "args/type.h"
#include "args/value.h"
#include "base/error.h"

namespace args {

// One typed setting: the names the sources know it by, its help, its declared
// default and its current value.
struct Arg {
  std::string Env;   // environment variable: the key in upper case
  std::string Flag;  // command-line flag and configuration-file key: the key in lower case
  std::string Help;
  // The default given to NewArg. Once the command-line stage has registered the
  // flag, a FlagCellRef to the flag's storage instead.
  args::Value Default;
  // Until the first successful Set, the unconverted default; afterwards a value
  // of ArgType's kind.
  args::Value Value;
  Type ArgType = INT;

  // Converts value to ArgType's kind and stores it. On failure Value is left
  // exactly as it was and the error says why: the incompatibility error for a
  // kind ArgType does not take, or the text reader's error.
  base::Error Set(const args::Value& value);

  // "[type $ENV/-flag, value from default, help text]".
  std::string String() const;

  // The value if it has ArgType's kind (and ArgType is the accessor's type),
  // otherwise the zero value.
  std::string GetString() const;
  bool GetBool() const;
  std::int64_t GetInt() const;
  Time GetTime() const;
};

// A new Arg with Env and Flag the key folded to upper and lower case, Help,
// and Default and Value both def, unconverted. Checks nothing.
std::unique_ptr<Arg> NewArg(Type argType, const std::string& key, const std::string& help,
                            args::Value def);

}  // namespace args
