/*
 * Runs ClassifyFirstBytes over a table of opening bytes, from an empty head to whole request
 * lines, and compares each answer.
 */
#include "tls/first_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace tls {
namespace {

TEST(FirstBytesTest, TellsTlsFromHttpFromNoise) {
  using std::string_literals::operator""s;
  // The s suffix keeps a literal's full length. So "\0"s is a head of one zero byte, where the
  // plain literal would become an empty string and give kNeedMore.
  struct Case {
    std::string head;
    FirstBytes is;
  } cases[] = {
      {"", FirstBytes::kNeedMore},
      {"\x16"s, FirstBytes::kNeedMore},
      {"\x16\x03"s, FirstBytes::kTls},
      {"\x16\x03\x01\x02\x00\x01"s, FirstBytes::kTls},  // a ClientHello record
      {"\x16\x02"s, FirstBytes::kUnknown},
      {"\x16\x00"s, FirstBytes::kUnknown},
      {"\x80\x2e\x01\x00\x02"s, FirstBytes::kUnknown},  // an SSL 2 hello
      {"\x15\x03\x03"s, FirstBytes::kUnknown},          // an alert record
      {"GET / HTTP/1.1\r\n", FirstBytes::kPlainHttp},
      {"G", FirstBytes::kPlainHttp},
      {"POST", FirstBytes::kPlainHttp},
      {"HEAD", FirstBytes::kPlainHttp},
      {"OPTIONS", FirstBytes::kPlainHttp},
      {"PRI * HTTP/2.0", FirstBytes::kPlainHttp},  // answered as HTTP, refused there
      {"ZZZ", FirstBytes::kPlainHttp},
      {"get / HTTP/1.1", FirstBytes::kUnknown},
      {"\r\nGET", FirstBytes::kUnknown},
      {" GET", FirstBytes::kUnknown},
      {"\0"s, FirstBytes::kUnknown},
      {"\xff\xfb"s, FirstBytes::kUnknown},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the unprintable bytes, so a failure message shows which head it was.
    EXPECT_EQ(ClassifyFirstBytes(c.head), c.is) << testing::PrintToString(c.head);
  }
}

}  // namespace
}  // namespace tls
