// A plain-HTTP request on the HTTPS port is answered with a redirect built from
// its Host header and target, both the client's bytes. Whatever they hold, the
// answer's head is the fixed lines it always has, and a Location names the
// Host's authority and nothing else. Input: the Host line, then the target.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tls/https_redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view host = TakeLine(in);
  const std::string_view target = in;
  const std::string answer = tls::HttpsRedirectAnswer("GET", host, target);

  const std::size_t end = answer.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  const std::string_view head = std::string_view(answer).substr(0, end + 2);
  // Every CR ends a line and every LF follows a CR: nothing splits a header.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') {
      FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
      ++lines;
    }
  }
  const bool redirect = head.starts_with("HTTP/1.1 307 ");
  FUZZ_CHECK(redirect || head.starts_with("HTTP/1.1 400 "));
  FUZZ_CHECK(lines == (redirect ? 5u : 4u));
  FUZZ_CHECK(redirect == (tls::ValidRedirectHost(host) && target.starts_with("/")));
  if (redirect) {
    const std::string want = "\r\nLocation: https://" + std::string(host) + "/";
    FUZZ_CHECK(head.find(want) != std::string_view::npos);
    for (char c : host) FUZZ_CHECK(c != '@' && c != '/' && c != '\\' && c != '?' && c != '#');
  }
  return 0;
}
