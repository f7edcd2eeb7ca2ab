/*
 * Runs a table of addresses through the parser and compares the exact error text, then the parts
 * of those that parse.
 */
#include "httpd/server/listen_address.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace httpd {
namespace {

TEST(ParseListenAddress, Table) {
  struct Case {
    const char* addr;
    const char* err;  // "" for none
    const char* host;
    std::uint16_t port;
  };
  // The bare ":" shows that host and port may both be empty, and "::9000" that an IPv6 host needs
  // brackets.
  const Case cases[] = {
      {":8100", "", "", 8100},
      {":", "", "", 0},
      {"127.0.0.1:0", "", "127.0.0.1", 0},
      {"[::1]:9000", "", "::1", 9000},
      {"::9000", "listen tcp: address ::9000: too many colons in address", "", 0},
      {"8100", "listen tcp: address 8100: missing port in address", "", 0},
      {":99999", "listen tcp: address :99999: invalid port", "", 0},
      {":http", "listen tcp: address :http: invalid port", "", 0},
      {"[::1", "listen tcp: address [::1: missing ']' in address", "", 0},
  };
  for (const Case& c : cases) {
    ListenAddress la;
    base::Error err = ParseListenAddress(c.addr, la);
    EXPECT_EQ(err.Text(), c.err) << c.addr;
    // For a refused address only the text counts; its host and port columns are fillers.
    if (err) continue;
    EXPECT_EQ(la.host, c.host) << c.addr;
    EXPECT_EQ(la.port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace httpd
