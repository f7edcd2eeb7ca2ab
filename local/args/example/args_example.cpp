// Declares a few settings, resolves them and prints each one.
//
//   ARGS_EXAMPLE_CONFIG=a.json:b.yaml COUNT=5 ./args_example -name=you -wait 2s
//
// Precedence, lowest first: the default below, the configuration files in
// order, the environment (COUNT, NAME, ...), the command line (-count, ...).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "args/argset.h"
#include "args/command_line.h"

namespace {

// The paths in ARGS_EXAMPLE_CONFIG, separated by ":".
std::vector<std::string> ConfigFiles() {
  std::vector<std::string> paths;
  const char* list = std::getenv("ARGS_EXAMPLE_CONFIG");
  if (list == nullptr || *list == '\0') return paths;
  std::string rest = list;
  for (std::size_t colon; (colon = rest.find(':')) != std::string::npos; rest.erase(0, colon + 1))
    paths.push_back(rest.substr(0, colon));
  paths.push_back(rest);
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  args::SetCommandLine(argc, argv);

  args::ArgSet set = args::NewArgSet(ConfigFiles());
  set.Append(args::INT, "Count", "how many", "3");
  set.Append(args::STRING, "name", "who to greet", "world");
  set.Append(args::BOOL, "verbose", "talk more", false);
  set.Append(args::DURATION, "wait", "how long to wait", "1m30s");
  set.Append(args::TIME, "when", "a point in time", "2019-12-25");
  set.Append(args::FLOAT, "ratio", "a `fraction` of the whole", 0.5);

  if (base::Error err = set.Parse()) {
    std::cerr << err.Text() << '\n';
    return 2;
  }
  for (const char* key : {"count", "name", "verbose", "wait", "when", "ratio"})
    std::cout << set.Get(key)->String() << '\n';
  return 0;
}
