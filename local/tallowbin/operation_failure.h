#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "httpd/http/errno_status.h"

namespace tallowbin {

// OperationFailure is how an upload or delete that did not wholly succeed is
// answered: an error status and a text of one line for each thing that was not
// done (each file of a form that was not stored). The text names URL paths,
// never the server's own. The first failure's status is the answer's.
class OperationFailure {
 public:
  OperationFailure() = default;  // none: the operation succeeded and answered
  OperationFailure(int status, std::string text) : status_(status), text_(std::move(text)) {}
  // A failure of the system answers by its errno (httpd::ErrnoStatus); one
  // without is the server's trouble (500).
  explicit OperationFailure(const base::Error& err)
      : OperationFailure(err.Errno() != 0 ? httpd::ErrnoStatus(err.Errno()) : 500, err.Text()) {}

  explicit operator bool() const { return status_ != 0; }
  int Status() const { return status_; }
  const std::string& Text() const { return text_; }

  // Add appends the line of one more failure.
  void Add(const OperationFailure& more) {
    if (status_ == 0) status_ = more.status_;
    if (!text_.empty()) text_ += '\n';
    text_ += more.text_;
  }

 private:
  int status_ = 0;
  std::string text_;
};

}  // namespace tallowbin
