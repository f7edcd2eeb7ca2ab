// Resolves four settings through the installed args library and prints them,
// one "key=value" a line. CONSUMER_CONFIG names a configuration file.
#include <cstdlib>
#include <iostream>

#include "args/argset.h"
#include "args/command_line.h"
#include "args/value_format.h"

int main(int argc, char** argv) {
  args::SetCommandLine(argc, argv);
  const char* config = std::getenv("CONSUMER_CONFIG");
  args::ArgSet set = config != nullptr ? args::NewArgSet(config) : args::NewArgSet();
  set.Append(args::INT, "count", "how many", "3");
  set.Append(args::STRING, "name", "who", "world");
  set.Append(args::BOOL, "verbose", "talk more", false);
  set.Append(args::DURATION, "wait", "how long", "1m30s");
  if (base::Error err = set.Parse()) {
    std::cerr << err.Text() << '\n';
    return 2;
  }
  std::cout << "count=" << set.Get("count")->GetInt() << '\n'
            << "name=" << set.GetString("name") << '\n'
            << "verbose=" << (set.GetBool("verbose") ? "true" : "false") << '\n'
            << "wait=" << args::FormatValue(set.Get("wait")->Value) << '\n';
  return 0;
}
