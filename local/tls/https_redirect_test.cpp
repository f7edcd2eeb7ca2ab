/*
 * Checks the redirect answer as plain strings, with no socket. Accepted hosts and targets are
 * compared down to the headers and body, HEAD is checked for an omitted body, and refused hosts
 * and targets must give a 400. Refused hosts also go straight to ValidRedirectHost, so that
 * function and the answer are held to the same verdict.
 */
#include "tls/https_redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tls {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(HttpsRedirectTest, RedirectsToTheSameUrlOverHttps) {
  struct Case {
    const char* host;
    const char* target;
    const char* location;
  } cases[] = {
      {"localhost:8100", "/", "https://localhost:8100/"},
      {"example.org", "/music/a%20b.mp3?x=1&y", "https://example.org/music/a%20b.mp3?x=1&y"},
      {"192.0.2.7:8100", "/__upload__", "https://192.0.2.7:8100/__upload__"},
      {"[::1]:8100", "/a", "https://[::1]:8100/a"},
      {"[2001:db8::1]", "/", "https://[2001:db8::1]/"},
      {"my_host.local~", "/", "https://my_host.local~/"},
      // Bytes a header must not carry raw are percent-encoded.
      {"h", "/caf\xc3\xa9 x\x7f", "https://h/caf%C3%A9%20x%7F"},
      {"h", "//other.example/", "https://h//other.example/"},  // still host h
  };
  for (const Case& c : cases) {
    const std::string a = HttpsRedirectAnswer("GET", c.host, c.target);
    EXPECT_THAT(a, StartsWith("HTTP/1.1 307 Temporary Redirect\r\n")) << c.host;
    // The line breaks on both sides make this match a whole header line, so extra bytes after the
    // location would fail.
    EXPECT_THAT(a, HasSubstr(std::string("\r\nLocation: ") + c.location + "\r\n")) << c.host;
    EXPECT_THAT(a, HasSubstr("\r\nConnection: close\r\n")) << c.host;
    const std::string body = std::string("This port serves HTTPS: ") + c.location + "\n";
    EXPECT_THAT(a, HasSubstr("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
    // The blank line before body pins where the headers end, and EndsWith that nothing follows the
    // body.
    EXPECT_THAT(a, EndsWith("\r\n\r\n" + body)) << c.host;
  }
}

TEST(HttpsRedirectTest, HeadGetsNoBody) {
  const std::string a = HttpsRedirectAnswer("HEAD", "h:1", "/x");
  EXPECT_THAT(a, StartsWith("HTTP/1.1 307 "));
  EXPECT_THAT(a, HasSubstr("Content-Length: 38\r\n"));
  EXPECT_EQ(a.substr(a.size() - 4), "\r\n\r\n");
}

TEST(HttpsRedirectTest, HostThatCouldInjectOrRedirectElsewhereIsRefused) {
  using std::string_literals::operator""s;
  // The s suffix keeps the NUL in "h\0x"; as a C string it would end at "h", which is a valid
  // host. The 300-letter name fails on length alone.
  const std::string refused[] = {
      "",
      "h\r\nSet-Cookie: a=b",
      "h\nX: y",
      "h\r",
      "h\0x"s,
      "h x",
      "h\t",
      "evil@h",
      "h/evil",
      "h\\evil",
      "h?x",
      "h#x",
      "h:",
      "h:80:80",
      "h:123456",
      "h:8o",
      ":8100",
      "[::1",
      "[::1]x",
      "[::1]:",
      "[h]",
      "[]",
      "h%0d%0a",
      "h\xc3\xa9"s,
      std::string(300, 'a'),
  };
  for (const std::string& host : refused) {
    EXPECT_FALSE(ValidRedirectHost(host)) << testing::PrintToString(host);
    const std::string a = HttpsRedirectAnswer("GET", host, "/");
    EXPECT_THAT(a, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << testing::PrintToString(host);
    EXPECT_THAT(a, Not(HasSubstr("Location"))) << testing::PrintToString(host);
  }
}

TEST(HttpsRedirectTest, TargetNotInOriginFormIsRefused) {
  for (const char* target : {"", "*", "http://h/x", "x/y"}) {
    EXPECT_THAT(HttpsRedirectAnswer("GET", "h", target), StartsWith("HTTP/1.1 400 ")) << target;
  }
}

}  // namespace
}  // namespace tls
