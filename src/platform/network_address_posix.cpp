/*
 * Parses the text as IPv4 first, then as IPv6, and tests the binary address.
 */
#include "platform/network_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace larkmoor::network_address {

bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Bytes 12 to 15 hold the embedded IPv4 address, so byte 12 is its first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace larkmoor::network_address
