#include "tallowbin/with_del.h"

#include <optional>
#include <utility>

#include "base/quote.h"
#include "tallowbin/real_path.h"

namespace tallowbin {
namespace {

// The listing comes from httpd::RenderListing, which promises that each
// entry's link starts a line, that the first href="..." on that line is the
// entry's target, and that a line feed in a name carries no "<a href=" onto
// the next line (dir_listing.h). decorateListing relies on all three;
// DecorateListing.EveryRenderedEntryGetsItsButton guards them.
constexpr std::string_view kUpButton =
    "<a href=\"..\"><input type=\"button\" style=\"padding: .15em 4em .35em 4em\" "
    "value=\"..\"/></a>\n";
constexpr std::string_view kEntryMarker = "<a href=";
constexpr std::string_view kHrefOpen = "href=\"";
constexpr std::string_view kDeleteOp = "__delete__";

// firstHrefTarget finds the leftmost match of href="[^"]*" and returns the
// bytes between its quotes. The first href=" is the only candidate: if no
// quote follows it, none follows a later one either.
std::optional<std::string_view> firstHrefTarget(std::string_view piece) {
  std::size_t open = piece.find(kHrefOpen);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t start = open + kHrefOpen.size();
  std::size_t close = piece.find('"', start);
  if (close == std::string_view::npos) return std::nullopt;
  return piece.substr(start, close - start);
}

void appendEntryLine(std::string& buff, std::string_view target, std::string_view piece) {
  // The target comes HTML-escaped from the listing, so it is safe inside
  // both the link and the confirmation's script.
  buff += "<a href=\"";
  buff += target;
  buff += '/';
  buff += kDeleteOp;
  buff +=
      "\"><input type=\"button\" value=\"&#10060;\" style=\"padding: .40em 1em .10em 1em; "
      "margin-right: .5em\" onclick='return confirm(\"Delete \"+";
  buff += base::Quote(target);
  buff += "+\"?\");'></input></a> ";
  buff += piece;
}

// appendPiece appends one piece of a listing, rewritten if it is an entry
// line, and its line feed.
void appendPiece(std::string& buff, std::string_view piece) {
  std::optional<std::string_view> target;
  if (piece.find(kEntryMarker) != std::string_view::npos) target = firstHrefTarget(piece);
  if (target) {
    appendEntryLine(buff, *target, piece);
  } else {
    buff += piece;
  }
  buff += '\n';
}

}  // namespace

std::string decorateListing(std::string_view listing) {
  std::string buff;
  buff.reserve(listing.size() * 3);
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = listing.find('\n', pos);
    appendPiece(buff, listing.substr(
                          pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return buff;
}

httpd::WriteResult listingRewriter::Write(std::string_view b) {
  if (err_) return {0, err_};
  std::size_t pos = 0;
  while (pos < b.size()) {
    std::size_t nl = b.find('\n', pos);
    if (nl == std::string_view::npos) {
      line_ += b.substr(pos);
      break;
    }
    if (line_.empty()) {
      appendPiece(buff_, b.substr(pos, nl - pos));
    } else {
      line_ += b.substr(pos, nl - pos);
      appendPiece(buff_, line_);
      line_.clear();
    }
    pos = nl + 1;
    if (buff_.size() >= kPassOn) {
      if (base::Error err = passOn()) return {b.size(), err};
    }
  }
  return {b.size(), {}};
}

void listingRewriter::Finish() {
  if (err_) return;
  appendPiece(buff_, line_);
  line_.clear();
  passOn();
}

base::Error listingRewriter::passOn() {
  if (buff_.empty()) return {};
  err_ = out_.Write(buff_).err;
  buff_.clear();
  return err_;
}

httpd::Handler withDel(httpd::Handler foo, std::shared_ptr<const RootDir> root) {
  return
      [foo = std::move(foo), root = std::move(root)](httpd::ResponseWriter& w, httpd::Request& r) {
        if (!isDir(r, *root)) {
          foo(w, r);
          return;
        }
        std::string button(kUpButton);
        button += '\n';
        w.Write(button);
        // Only the body of the inner answer is used: a redirect or error status
        // that the file server gives it must not replace the page's 200.
        listingRewriter w2(w);
        if (r.header.Has("If-Modified-Since")) {
          // The page's head went out before the listing's Last-Modified, so no
          // client holds a date for this page: a 304 of the listing would only
          // leave the page without entries.
          httpd::Request unconditional = r;
          unconditional.header.Del("If-Modified-Since");
          foo(w2, unconditional);
        } else {
          foo(w2, r);
        }
        w2.Finish();
      };
}

}  // namespace tallowbin
