/*
 * Finds this machine's first non-loopback IPv4 address and its host name through the POSIX calls,
 * turning failure into an empty string.
 */
#include "platform/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>

namespace larkmoor::host_addresses {

std::string first_outward_ipv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    // Stops through the condition rather than a return, so the list is freed on every path once it
    // was obtained.
    for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size())) found = text.data();
    }
    ::freeifaddrs(list);
    return found;
}

std::string host_name() {
    std::array<char, 256> name{};
    // Withholding the last byte keeps a terminating zero even if a long name is cut.
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return name.data();
}

}  // namespace larkmoor::host_addresses
