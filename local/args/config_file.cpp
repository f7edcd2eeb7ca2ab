#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "args/argset.h"
#include "args/json_reader.h"
#include "args/yaml_reader.h"
#include "base/ascii.h"
#include "base/errno_text.h"
#include "base/read_range.h"

namespace args {
namespace {

// "open PATH: no such file or directory": the operation, the path as given and
// the system's reason in lower case.
base::Error pathError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + base::ErrnoText(err));
}

base::Error readFile(const std::string& path, std::string& out) {
  // The system would silently open the path cut at the first NUL.
  if (path.find('\0') != std::string::npos) return pathError("open", path, EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path, errno);
  out.clear();
  const int err = base::ReadAll(fd, out);
  ::close(fd);
  if (err != 0) return pathError("read", path, err);
  return {};
}

}  // namespace

base::Error ArgSet::setValueFromFile(const std::string& path) {
  // Read first: an unreadable file reports that, whatever its name ends with.
  std::string content;
  if (auto err = readFile(path, content)) return err;

  Map config;
  base::Error err;
  if (path.ends_with(".json")) {
    err = DecodeJSON(content, config);
  } else if (path.ends_with(".yaml")) {
    err = DecodeYAML(content, config);
  } else {
    return base::Error("unknown config file suffix: " + path);
  }
  if (err) return err;

  // The set's order decides, not the file's; a present key counts even when
  // its value is absent, and Set refuses that.
  for (const auto& arg : args) {
    auto it = std::find_if(config.entries.begin(), config.entries.end(),
                           [&](const auto& entry) { return entry.first == arg->Flag; });
    if (it == config.entries.end()) continue;
    if (auto setErr = arg->Set(it->second)) return setErr;
  }
  return {};
}

}  // namespace args
