#pragma once

#include <string>
#include <vector>

namespace args {

// The words the process was started with, its own name first, as ArgSet::Parse
// reads them. Call SetCommandLine(argc, argv) at the top of main, before any
// set is parsed. Without it, the words are read from /proc/self/cmdline (empty
// when that cannot be read). A process started without any word gives a flag
// parser named with the empty text and nothing to parse.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(std::vector<std::string> words);

std::vector<std::string> CommandLine();

}  // namespace args
