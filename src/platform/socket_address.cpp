/*
 * Converts an IPv4 or IPv6 socket address into numeric text and a host-order port. peer_address
 * gets its text through address_of, which fetches the raw address and passes it to format_address.
 */
#include "platform/socket_address.h"

#include "platform/sockets.h"

#include <array>

namespace larkmoor::sockets {

bool format_address(const sockaddr_storage& address, std::string& ip, int& port) {
    // INET6_ADDRSTRLEN also covers the shorter IPv4 text, so one buffer serves both branches.
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (!::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size())) return false;
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size())) return false;
        port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    ip = text.data();
    return true;
}

std::string peer_address(Handle socket) {
    std::string ip;
    int port = 0;
    return address_of(socket, true, ip, port) ? ip : std::string();
}

}  // namespace larkmoor::sockets
