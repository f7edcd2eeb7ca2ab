#pragma once

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "args/flag_cell.h"
#include "args/value.h"
#include "base/error.h"

namespace args {

// The kinds of flag, each with the kind of value its cell holds.
enum class FlagKind {
  Int,       // int64
  String,    // string
  Bool,      // bool
  Duration,  // Duration
  Float,     // double
};

// The text of the error a help request gives back.
inline constexpr std::string_view HelpRequestedText = "flag: help requested";

// A command-line flag parser that hands every failure back to its caller and
// never ends the process. Words are read left to right: -name or --name, with
// a value attached as -name=value or, for a flag that is not boolean, taken
// from the next word; parsing stops at the first word that is not a flag and
// after "--". Everything it prints (a failure's line, the usage listing) goes
// to the output stream, standard error unless told otherwise.
class FlagParser {
 public:
  explicit FlagParser(std::string name, std::ostream& out = std::cerr);

  // Registers a flag with its default (of the kind's cell type) and usage text;
  // cell is set to the storage the parser fills. Refuses a name registered
  // before ("flag redefined: x") and names no command line can give (starting
  // with "-" or holding "=").
  base::Error Define(FlagKind kind, const std::string& name, const std::string& usage, Value def,
                     FlagCellRef& cell);

  // Parses the words after the program's name.
  base::Error Parse(const std::vector<std::string>& words);

  // "Usage of NAME:\n" (or "Usage:\n") and one entry per flag, by name.
  void PrintUsage() const;

 private:
  struct Flag {
    FlagKind kind;
    std::string usage;
    std::string defaultText;  // ordinary text form of the default
    std::shared_ptr<FlagCell> cell;
  };

  base::Error fail(std::string text) const;
  // Sets a flag's cell from text; the reason ("parse error", "value out of
  // range") when the text is refused.
  static bool setFromText(Flag& flag, const std::string& text, std::string& reason);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;  // ordered by name, byte by byte
};

}  // namespace args
