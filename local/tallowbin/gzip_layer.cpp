#include "tallowbin/gzip_layer.h"

#include <utility>

#include "gziphttp/can.h"
#include "gziphttp/gzip_response_writer.h"

namespace tallowbin {
namespace {

// CloseOnReturn finishes the stream when the handler is left, also by an
// exception. The error is dropped: by then there is no one to tell, and a
// status without body (304) refuses the stream's bytes anyway.
class CloseOnReturn {
 public:
  explicit CloseOnReturn(gziphttp::GZipResponseWriter& gw) : gw_(gw) {}
  CloseOnReturn(const CloseOnReturn&) = delete;
  CloseOnReturn& operator=(const CloseOnReturn&) = delete;
  ~CloseOnReturn() {
    try {
      (void)gw_.Close();
    } catch (...) {
      // A throwing writer must not end the process while foo's exception unwinds.
    }
  }

 private:
  gziphttp::GZipResponseWriter& gw_;
};

}  // namespace

httpd::Handler gzip(httpd::Handler foo) {
  return [foo = std::move(foo)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!gziphttp::Can(r)) {
      foo(w, r);
      return;
    }
    // A HEAD is served as its GET, and compressed only until the connection
    // knows the GET answer's framing: then the writer drops the rest.
    gziphttp::GZipResponseWriter gw = gziphttp::New(w, r.offLoop);
    gw.HoldUnder(r.responseMemory);
    CloseOnReturn closer(gw);
    foo(gw, r);
  };
}

}  // namespace tallowbin
