#pragma once

#include <cstdint>

#include "httpd/core/request.h"

namespace httpd {

struct PreconditionResult {
  int status = 0;         // 0 to go on, else 304 or 412 to answer with
  bool useRange = false;  // whether a Range field, if any, is to be honoured
};

// EvaluatePreconditions checks the conditional fields of a request for a file
// that has a last-modification time (seconds since the epoch) and no entity
// tag, in the order of RFC 9110 section 13.2.2: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range.
PreconditionResult EvaluatePreconditions(const Request& r, std::int64_t modSeconds);

// NotModifiedSince tells whether a GET or HEAD request carries one valid
// If-Modified-Since date that is not older than modSeconds.
bool NotModifiedSince(const Request& r, std::int64_t modSeconds);

}  // namespace httpd
