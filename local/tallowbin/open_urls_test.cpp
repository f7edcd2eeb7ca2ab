/*
 * Checks the URL text for fixed addresses, then the listing for the machine the tests run on. The
 * second test cannot know which URLs to expect, so it checks properties that must hold for each
 * one; on a machine with no usable address its loop does not run and it passes.
 */
#include "tallowbin/open_urls.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace tallowbin {
namespace {

TEST(OpenUrls, UrlOfEachKindOfAddress) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr), 1);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "fd00::2", &v6.sin6_addr), 1);
  // openUrl reads only sa_family of a kind it does not format, so a plain sockaddr is enough here.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  const auto* a4 = reinterpret_cast<const sockaddr*>(&v4);
  const auto* a6 = reinterpret_cast<const sockaddr*>(&v6);
  EXPECT_EQ(openUrl(a4, 8100, false), "http://192.168.1.20:8100/");
  EXPECT_EQ(openUrl(a4, 443, true), "https://192.168.1.20:443/");
  EXPECT_EQ(openUrl(a6, 8100, false), "http://[fd00::2]:8100/");
  EXPECT_EQ(openUrl(a6, 8443, true), "https://[fd00::2]:8443/");
  EXPECT_EQ(openUrl(&other, 8100, false), "");
  EXPECT_EQ(openUrl(nullptr, 8100, false), "");
}

// What this machine has: never loopback or link-local, IPv4 before IPv6.
TEST(OpenUrls, ThisMachinesAddressesLeaveOutLoopbackAndLinkLocal) {
  bool seenV6 = false;
  for (const std::string& url : openUrls(8100, false)) {
    EXPECT_TRUE(url.starts_with("http://")) << url;
    EXPECT_TRUE(url.ends_with(":8100/")) << url;
    EXPECT_EQ(url.find("127."), std::string::npos) << url;
    EXPECT_EQ(url.find("[::1]"), std::string::npos) << url;
    EXPECT_EQ(url.find("[fe80:"), std::string::npos) << url;
    // Only IPv6 hosts are bracketed, so '[' tells the family; once seenV6 is set, a URL without it
    // breaks the order.
    const bool v6 = url.find('[') != std::string::npos;
    EXPECT_FALSE(seenV6 && !v6) << "IPv4 after IPv6: " << url;
    seenV6 = seenV6 || v6;
  }
}

}  // namespace
}  // namespace tallowbin
