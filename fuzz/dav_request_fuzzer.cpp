// Input lines: the method, the URL path, header fields "Name: value" up to an
// empty line, then the body. Every request goes through the whole chain with
// WebDAV on, over a root that holds a link to a directory beside it. Whatever
// the requests do to the root, the directory beside it and the root itself
// stay as they were.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/piece_body_reader.h"
#include "tallowbin/handler.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string top, root, beside;
  httpd::Handler chain;

  Tree() {
    // libFuzzer ends with _Exit, past any clean-up: scripts/fuzz.sh points
    // TMPDIR at its scratch directory, which it removes.
    std::string tmpl = (fs::temp_directory_path() / "tallowbin-dav-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    top = tmpl;
    root = top + "/root";
    beside = top + "/beside";
    fs::create_directories(root + "/dir");
    fs::create_directories(beside);
    std::ofstream(root + "/a.txt") << "alpha";
    std::ofstream(root + "/dir/b.txt") << "beta";
    std::ofstream(beside + "/secret") << "secret";
    fs::create_directory_symlink("../beside", root + "/out");
    tallowbin::PageCookie::Key key{};
    chain = tallowbin::handler(root, key, {}, nullptr, true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  httpd::Request r;
  r.method = TakeLine(in);
  if (r.method == "HEAD") {
    r.method = "GET";
    r.head = true;
  }
  std::string_view path = TakeLine(in);
  // What the connection guarantees: a path with a leading "/" and no NUL.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return 0;
  r.path = path;
  r.target = path;
  r.host = "127.0.0.1:8100";
  r.remoteAddr = "127.0.0.1:1";
  r.header.Add("Host", r.host);
  while (!in.empty()) {
    std::string_view line = TakeLine(in);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    r.header.Add(line.substr(0, colon), value);
  }
  httpd::PieceBodyReader body{std::string(in), 7};
  r.body = &body;
  httpd::ResponseRecorder w;
  tree.chain(w, r);

  FUZZ_CHECK(w.Status() >= 100 && w.Status() < 600);
  struct stat st;
  FUZZ_CHECK(::stat(tree.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tree.beside)) {
    FUZZ_CHECK(e.path().filename() == "secret");
    ++entries;
  }
  FUZZ_CHECK(entries == 1);
  std::ifstream secret(tree.beside + "/secret");
  std::string content((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(content == "secret");
  return 0;
}
