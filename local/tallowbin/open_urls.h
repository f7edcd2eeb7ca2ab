#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tallowbin {

// openUrl is the URL to open for the server at address (IPv4 or IPv6) and
// port: "http://192.168.1.20:8100/", "http://[fd00::2]:8100/", with https
// when the server speaks TLS; "" for any other kind of address.
std::string openUrl(const sockaddr* address, std::uint16_t port, bool https);

// openUrls gives the URLs to open from another machine: one for each address
// of an interface that is up, IPv4 first, leaving out loopback addresses and
// IPv6 link-local ones (a browser's address bar takes no zone). The order is
// the system's within each family.
std::vector<std::string> openUrls(std::uint16_t port, bool https);

// announceUrls logs a line for each of urls (openUrls) and then, when standard
// error is a terminal, draws the QR code of the first (qr_code.h) for a
// phone's camera; a file or a pipe (a service's journal) gets the lines only.
void announceUrls(const std::vector<std::string>& urls);

}  // namespace tallowbin
