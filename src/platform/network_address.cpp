/*
 * Tries the text as IPv4, then as IPv6, and judges the parsed bytes, so different spellings of one
 * address get the same answer.
 */
#include "platform/network_address.h"

#include "platform/socket_api.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace larkmoor::network_address {

bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &v6, b.size());
    bool zero_prefix = true;
    for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
    const bool loopback = zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    const bool mapped_loopback = zero_prefix && b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;  // ::ffff:127.x
    return loopback || mapped_loopback;
}

}  // namespace larkmoor::network_address
