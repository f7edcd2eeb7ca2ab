#include "httpd/http/preconditions.h"

#include "base/ascii.h"

#include <optional>
#include <string_view>
#include <vector>

#include "httpd/http/http_date.h"

namespace httpd {
namespace {

// ListState describes an entity-tag list field (If-Match, If-None-Match).
enum class ListState { kAbsent, kStar, kTags };

ListState ReadTagList(const HeaderMap& h, std::string_view name) {
  ListState state = ListState::kAbsent;
  for (std::string_view value : h.Values(name)) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view member = base::TrimBlanks(value.substr(start, comma - start));
      if (member == "*") return ListState::kStar;
      if (!member.empty()) state = ListState::kTags;
      start = comma + 1;
    }
  }
  return state;
}

// ReadDate returns the date of a field that holds exactly one valid HTTP-date;
// anything else means the field is to be ignored.
std::optional<std::int64_t> ReadDate(const HeaderMap& h, std::string_view name) {
  std::vector<std::string_view> values = h.Values(name);
  if (values.size() != 1) return std::nullopt;
  return ParseHttpDate(values[0]);
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

bool NotModifiedSince(const Request& r, std::int64_t modSeconds) {
  if (!IsGetOrHead(r)) return false;
  std::optional<std::int64_t> since = ReadDate(r.header, "If-Modified-Since");
  return since && modSeconds <= *since;
}

PreconditionResult EvaluatePreconditions(const Request& r, std::int64_t modSeconds) {
  PreconditionResult out;
  // Without an entity tag only "*" can match: the file exists.
  ListState ifMatch = ReadTagList(r.header, "If-Match");
  if (ifMatch == ListState::kTags) {
    out.status = 412;
    return out;
  }
  if (ifMatch == ListState::kAbsent) {
    std::optional<std::int64_t> since = ReadDate(r.header, "If-Unmodified-Since");
    if (since && modSeconds > *since) {
      out.status = 412;
      return out;
    }
  }
  ListState ifNoneMatch = ReadTagList(r.header, "If-None-Match");
  if (ifNoneMatch == ListState::kStar) {
    out.status = IsGetOrHead(r) ? 304 : 412;
    return out;
  }
  if (ifNoneMatch == ListState::kAbsent && NotModifiedSince(r, modSeconds)) {
    out.status = 304;
    return out;
  }
  out.useRange = r.method == "GET";
  std::vector<std::string_view> ifRange = r.header.Values("If-Range");
  if (out.useRange && !ifRange.empty()) {
    // Only an exactly matching date validates; an entity tag never does here.
    std::optional<std::int64_t> date;
    if (ifRange.size() == 1) date = ParseHttpDate(ifRange[0]);
    out.useRange = date && *date == modSeconds;
  }
  return out;
}

}  // namespace httpd
