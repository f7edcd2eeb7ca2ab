// A request target is decoded and cleaned as the server does, then mapped onto
// a root: the mapped path never leaves the root, and a redirect to the cleaned
// path is a safe Location that path cleaning then lets through.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clean_path.h"
#include "fuzz_check.h"
#include "httpd/http/request_target.h"
#include "httpd/http/response_recorder.h"
#include "tallowbin/clean_paths.h"
#include "tallowbin/real_path.h"

namespace {

constexpr std::string_view kRoots[] = {"/srv/root", "public", "/"};

bool HasDotDot(std::string_view p) {
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    if (p.substr(i, slash - i) == "..") return true;
    i = slash + 1;
  }
  return false;
}

void CheckMapping(const std::string& path) {
  for (std::string_view root : kRoots) {
    std::string real = tallowbin::toRealPath(path, tallowbin::RootDir(std::string(root)));
    // The static file server's own mapping, which the directory-page test must agree with.
    FUZZ_CHECK(real ==
               base::JoinPath(root, base::CleanPath(path.starts_with('/') ? path : "/" + path)));
    std::string under = root.ends_with('/') ? std::string(root) : std::string(root) + "/";
    FUZZ_CHECK(real == root || real.starts_with(under));
    FUZZ_CHECK(!HasDotDot(real));
  }
}

// Route serves r through path cleaning and tells whether the layer inside got
// it; otherwise location is where the client was sent.
bool Route(httpd::Request& r, std::string& location) {
  bool reached = false;
  const httpd::Handler layer =
      tallowbin::cleanPaths([&](httpd::ResponseWriter&, httpd::Request& req) {
        reached = true;
        CheckMapping(req.path);
      });
  httpd::ResponseRecorder w;
  layer(w, r);
  if (!reached) {
    FUZZ_CHECK(w.Status() == 301);
    location = std::string(w.SentHeader().Get("Location"));
    // A header value built from request bytes: no line break or blank can
    // split it, and "//" would send the client to another host.
    for (char c : location) FUZZ_CHECK(c > ' ' && c < 0x7f && c != '\\');
    FUZZ_CHECK(location.starts_with('/') && !location.starts_with("//"));
  }
  return reached;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpd::Request r;
  r.method = "GET";
  r.target.assign(reinterpret_cast<const char*>(data), size);
  if (!httpd::ParseRequestTarget(r.target, r)) return 0;
  FUZZ_CHECK(r.path.find('\0') == std::string::npos);
  std::string location;
  if (Route(r, location)) return 0;
  httpd::Request again;
  again.method = "GET";
  again.target = location;
  FUZZ_CHECK(httpd::ParseRequestTarget(location, again));
  FUZZ_CHECK(Route(again, location));
  return 0;
}
