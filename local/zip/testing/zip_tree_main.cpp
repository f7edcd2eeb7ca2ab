// zip_tree DIR: writes a zip of DIR to standard output, for the benchmark
// against Info-ZIP's zip.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/errno_text.h"
#include "zip/testing/zip_tree.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zip_tree DIR > archive.zip\n");
    return 2;
  }
  zip::Writer w([](std::string_view bytes) -> base::Error {
    while (!bytes.empty()) {
      ssize_t n = write(1, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error("write: " + base::ErrnoText(errno), errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  });
  if (auto err = zip::ZipTree(argv[1], w)) {
    std::fprintf(stderr, "zip_tree: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
