// What the access layer adds to a request whose credentials were checked
// before (a keep-alive client's second request on): the layer alone, in
// process, with an inner chain that does nothing, so that no socket and no
// other load on the machine blurs it. Built by hand against the release
// build's libraries:
//
//   B=build/release/local; g++ -O2 -std=c++20 -Ilocal bench/access_layer.cpp \
//     $B/tallowbin/libtallowbin_layers.a $B/httpd/static/libhttpd_static.a \
//     $B/httpd/form/libhttpd_form.a $B/accounts/libaccounts.a $B/dav/libdav.a \
//     $B/httpd/http/libhttpd_http.a $B/httpd/core/libhttpd_core.a $B/base/libbase.a \
//     $B/base/libwork_pool.a $B/base/liblog.a -lcrypt -lexpat -lcrypto -lboost_url \
//     -o /tmp/access_layer && taskset -c 3 /tmp/access_layer
//
// Prints the time per request, best of three runs of a million.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "accounts/hash_maker_test_util.h"
#include "httpd/http/response_recorder.h"
#include "tallowbin/access.h"
#include "tallowbin/access_settings.h"
#include "tallowbin/basic_auth_test_util.h"

int main() {
  char dir[] = "/tmp/access-layer-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string file = std::string(dir) + "/accounts";
  const std::string root = std::string(dir) + "/root";
  ::mkdir(root.c_str(), 0755);
  std::ofstream(file) << "bench:" << accounts::testing::MakeHash("$y$", "pw") << ":read\n";
  std::shared_ptr<tallowbin::Access> access;
  if (base::Error err = tallowbin::makeAccess(file, "", root, access)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  tallowbin::AccessChains chains;
  for (httpd::Handler& c : chains) c = [](httpd::ResponseWriter&, httpd::Request&) {};
  const httpd::Handler layer =
      tallowbin::access(chains, access, std::make_shared<const tallowbin::RootDir>(root));

  httpd::Request r;
  r.method = "GET";
  r.path = r.target = "/small.bin";
  r.remoteAddr = "127.0.0.1:5555";
  r.header.Set("Host", "127.0.0.1:8100");
  r.header.Set("Authorization", tallowbin::testing::BasicAuth("bench", "pw"));
  httpd::ResponseRecorder first;
  layer(first, r);  // the one hash
  if (r.account != "bench") return 1;

  constexpr int kRequests = 1000000;
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      httpd::ResponseRecorder w;
      layer(w, r);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / kRequests);
  }
  std::printf("access layer, credentials remembered: %.0f ns a request\n", best);
  ::unlink(file.c_str());
  ::rmdir(root.c_str());
  ::rmdir(dir);
}
