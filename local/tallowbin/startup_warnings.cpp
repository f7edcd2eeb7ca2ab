/*
 * Finds start-up mistakes and words them as log lines. startupWarnings probes the root with stat
 * and access, then adds the words that ignoredWords finds by walking the command line as the flag
 * parser does. plainHttpWarning stands apart and depends on its two arguments alone.
 */
#include "tallowbin/startup_warnings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"
#include "tallowbin/fs_error.h"

namespace tallowbin {
namespace {

constexpr const char* kUseDashD = "; to serve a directory, use -d DIR";

// rootProblem describes why d cannot be served as it is, or gives "".
std::string rootProblem(const std::string& d) {
  // The empty root stands for the working directory.
  std::string path = d.empty() ? "." : d;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing root gets its own text, as it may still be made; other errors show the system's
    // reason.
    if (errno == ENOENT)
      return "directory " + base::Quote(d) +
             " does not exist; every request gets 404 until it is made";
    return "cannot serve " + FsError("directory", base::Quote(d), errno).Text();
  }
  if (!S_ISDIR(st.st_mode))
    return base::Quote(d) + " is not a directory; there is nothing under it to serve";
  // Listing needs read permission, reaching the files below needs search.
  if (::access(path.c_str(), R_OK | X_OK) != 0)
    return "cannot read " + FsError("directory", base::Quote(d), errno).Text();
  return "";
}

}  // namespace

std::vector<std::string> ignoredWords(const std::vector<std::string>& words) {
  // Starts at 1 to skip the program's name.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return {words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end()};
    if (w.size() < 2 || w[0] != '-')
      return {words.begin() + static_cast<std::ptrdiff_t>(i), words.end()};
    // The value is skipped unseen, so in "-d -p" the "-p" is a value. A flag at the very end just
    // ends the loop.
    if (w.find('=') == std::string::npos) ++i;  // the flag's value
  }
  return {};
}

std::vector<std::string> startupWarnings(const std::string& d,
                                         const std::vector<std::string>& words) {
  std::vector<std::string> out;
  // The root's problem comes before the ignored words, at most one line each.
  if (std::string problem = rootProblem(d); !problem.empty()) out.push_back("warning: " + problem);
  std::vector<std::string> ignored = ignoredWords(words);
  if (!ignored.empty()) {
    std::string line = "warning: ignored words on the command line:";
    for (const std::string& w : ignored) line += " " + base::Quote(w);
    out.push_back(line + kUseDashD);
  }
  return out;
}

std::string plainHttpWarning(bool accounts, bool https) {
  if (!accounts || https) return "";
  return "warning: accounts over plain HTTP: names and passwords cross the network readable to "
         "anyone on the way; serve HTTPS, or only on a network you trust";
}

}  // namespace tallowbin
