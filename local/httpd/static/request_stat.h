#pragma once

#include <sys/stat.h>

#include <string_view>

#include "httpd/core/request.h"

namespace httpd {

// StatForRequest stats path (following links) on behalf of request r and gives
// 0 or the errno of the failure; on the blocking lane when offLoop (see
// shared_file_systems.h). A second call for the same path while the same
// request is served gets the first call's answer, kept in r's memo: the
// layers of one request see one state of the file and pay for one system call.
int StatForRequest(const Request& r, std::string_view path, struct stat& st, bool offLoop);

// StatOnLane stats path (following links) for r, on the blocking lane when
// offLoop, and gives 0 or the errno of the failure. Nothing is remembered.
int StatOnLane(const Request& r, std::string_view path, struct stat& st, bool offLoop);

}  // namespace httpd
