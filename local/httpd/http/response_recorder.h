#pragma once

#include <string>
#include <string_view>

#include "httpd/core/response_writer.h"

namespace httpd {

// ResponseRecorder is a response writer that keeps the answer in memory. Like a
// connection's writer it fixes the status and takes a copy of the header map
// when the header is sent (the first WriteHeader or Write), and detects a
// Content-Type from the first body bytes when none is set by then.
class ResponseRecorder : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int statusCode) override;
  WriteResult Write(std::string_view b) override;

  int Status() const { return status_; }  // 200 until a status is sent
  bool HeaderSent() const { return headerSent_; }
  // SentHeader is the header map as it stood when the header was sent.
  const HeaderMap& SentHeader() const { return sentHeader_; }
  const std::string& Body() const { return body_; }

 private:
  HeaderMap header_;
  HeaderMap sentHeader_;
  std::string body_;
  int status_ = 200;
  bool headerSent_ = false;
};

}  // namespace httpd
