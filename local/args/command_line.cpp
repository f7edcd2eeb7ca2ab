/*
 * Keeps the process's words behind a mutex and gives callers their own copy. Words handed over
 * take precedence; otherwise each call reads them afresh from the proc file system.
 */
#include "args/command_line.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace args {
namespace {

std::mutex mu;
// Optional, so that an empty list handed over differs from none at all.
std::optional<std::vector<std::string>> handedOver;

std::vector<std::string> ReadProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> words;
  // Every word ends with a NUL byte.
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      words.emplace_back(all, start, i - start);
      start = i + 1;
    }
  }
  // Keeps a last word that lacks its closing NUL.
  if (start < all.size()) words.emplace_back(all, start);
  return words;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> words;
  // Stops at argc or at a null pointer, whichever comes first.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) words.emplace_back(argv[i]);
  SetCommandLine(std::move(words));
}

void SetCommandLine(std::vector<std::string> words) {
  std::lock_guard lock(mu);
  handedOver = std::move(words);
}

std::vector<std::string> CommandLine() {
  {
    std::lock_guard lock(mu);
    if (handedOver) return *handedOver;
  }
  return ReadProcCmdline();
}

}  // namespace args
