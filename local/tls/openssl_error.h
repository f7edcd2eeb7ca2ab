#pragma once

#include <string>

namespace tls {

// OpensslErrorText takes every error waiting in this thread's OpenSSL error
// queue and returns the text of the first ("ee key too small"), or fallback
// when there is none. The queue is left empty, as the next SSL call on the
// thread needs it to read its own outcome right.
std::string OpensslErrorText(const std::string& fallback);

}  // namespace tls
