// Any text is an accounts file or gives an error "accounts.txt:LINE: ..."
// naming a line the text has. What the parser accepts holds what the rest of
// the library relies on: unique names without ':' or control characters,
// hashes of an accepted form, clean rooted limits. No hash is computed (that
// is crypt's business, not the parser's), and no error repeats a hash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/password_hash.h"
#include "base/clean_path.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<accounts::Account> list;
  std::vector<std::size_t> lines;
  const std::size_t lineCount =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (base::Error err = accounts::ParseAccountsText("accounts.txt", text, list, lines)) {
    const std::string& why = err.Text();
    FUZZ_CHECK(why.starts_with("accounts.txt:"));
    const std::size_t line = std::stoul(why.substr(13));
    FUZZ_CHECK(line >= 1 && line <= lineCount);
    FUZZ_CHECK(list.empty());
    return 0;
  }
  FUZZ_CHECK(lines.size() == list.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const accounts::Account& a = list[i];
    FUZZ_CHECK(lines[i] >= 1 && lines[i] <= lineCount);
    FUZZ_CHECK(!a.name.empty() && a.name.find(':') == std::string::npos);
    for (char c : a.name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    FUZZ_CHECK(names.insert(a.name).second);
    FUZZ_CHECK(accounts::HashProblem(a.hash).empty());
    FUZZ_CHECK(a.right != accounts::Right::kNone);
    for (const std::string& limit : a.limits) {
      FUZZ_CHECK(limit.starts_with('/') && base::CleanPath(limit) == limit);
      FUZZ_CHECK(a.RightAt(limit) == a.right);
    }
  }
  return 0;
}
