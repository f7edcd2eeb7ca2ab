#include "tallowbin/gzip_layer.h"

#include <utility>

#include "gziphttp/can.h"
#include "gziphttp/gzip_response_writer.h"

namespace tallowbin {
namespace {

// CloseOnReturn finishes the stream when the handler is left, also by an
// exception. The error is dropped: by then there is no one to tell, and a
// status without body (304, HEAD) refuses the stream's bytes anyway.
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

// HeadAnswer stands between the compressor and w for a HEAD request. The
// answer has the GET answer's header but no body, and the few bytes of a
// stream that nothing was written to must not reach w, which would take their
// count for the length of the GET answer.
class HeadAnswer : public httpd::ResponseWriter {
 public:
  explicit HeadAnswer(httpd::ResponseWriter& w) : w_(w) {}
  httpd::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int statusCode) override { w_.WriteHeader(statusCode); }
  httpd::WriteResult Write(std::string_view b) override {
    w_.WriteHeader(200);  // the header goes out at the first write, as with any writer
    return {b.size(), {}};
  }

 private:
  httpd::ResponseWriter& w_;
};

}  // namespace

httpd::Handler gzip(httpd::Handler foo) {
  return [foo = std::move(foo)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!gziphttp::Can(r)) {
      foo(w, r);
      return;
    }
    HeadAnswer head(w);
    httpd::ResponseWriter& out = r.method == "HEAD" ? head : w;
    gziphttp::GZipResponseWriter gw = gziphttp::New(out, r.offLoop);
    CloseOnReturn closer(gw);
    foo(gw, r);
  };
}

}  // namespace tallowbin
