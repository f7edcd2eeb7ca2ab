/*
 * Records a response in memory; the header copy is taken once, so Write must set a detected type
 * before it calls WriteHeader.
 */
#include "httpd/http/response_recorder.h"

#include "httpd/http/sniff.h"

namespace httpd {

void ResponseRecorder::WriteHeader(int statusCode) {
  if (headerSent_) return;
  headerSent_ = true;
  status_ = statusCode;
  sentHeader_ = header_;
}

WriteResult ResponseRecorder::Write(std::string_view b) {
  if (!headerSent_) {
    if (!header_.Has("Content-Type"))
      header_.Set("Content-Type", DetectContentType(b.substr(0, 512)));
    WriteHeader(200);
  }
  body_.append(b);
  return WriteResult{b.size(), {}};
}

}  // namespace httpd
