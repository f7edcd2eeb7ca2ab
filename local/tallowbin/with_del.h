#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <memory>

#include "base/error.h"
#include "httpd/core/handler.h"
#include "httpd/core/response_writer.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// withDel decorates the directory pages of root: it writes the ".." button,
// runs foo into a listingRewriter and so writes foo's listing with a delete
// button in front of every entry line. foo's status and headers are dropped;
// the client keeps the 200 that the page head already sent. Other requests go
// to foo untouched.
httpd::Handler withDel(httpd::Handler foo, std::shared_ptr<const RootDir> root);

// decorateListing rewrites a recorded listing: every line holding an entry
// link gets its delete button, and every line, the last included, is followed
// by a line feed.
std::string decorateListing(std::string_view listing);

// listingRewriter is the writer that withDel gives foo on a directory page.
// It keeps only the body, like an in-memory recorder, but does not hold it:
// every complete line is rewritten as decorateListing would and passed on to
// out in pieces of about kPassOn bytes, so that a long listing goes out while
// foo writes it, at the pace the client reads. Finish ends the body: it
// rewrites the last line, whatever follows the last line feed, and passes on
// the rest. Together the pieces are decorateListing of the whole body,
// however foo cut it into writes.
class listingRewriter final : public httpd::ResponseWriter {
 public:
  static constexpr std::size_t kPassOn = 64 * 1024;

  explicit listingRewriter(httpd::ResponseWriter& out) : out_(out) {}

  // foo's header map and status are its own and go nowhere.
  httpd::HeaderMap& Header() override { return header_; }
  void WriteHeader(int) override {}
  // Write fails once out has failed, so that foo stops early.
  httpd::WriteResult Write(std::string_view b) override;
  void Finish();

 private:
  base::Error passOn();

  httpd::ResponseWriter& out_;
  httpd::HeaderMap header_;
  std::string line_;  // the start of a line whose line feed has not come yet
  std::string buff_;  // rewritten lines not yet passed on
  base::Error err_;
};

}  // namespace tallowbin
