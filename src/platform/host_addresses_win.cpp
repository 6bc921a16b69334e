/*
 * Answers the same two questions through the Windows adapter list and Winsock, with an empty
 * string for failure or no match.
 */
#include "platform/host_addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <array>
#include <vector>

namespace larkmoor::host_addresses {

std::string first_outward_ipv4() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // The call writes the size it needs into `size` when the buffer is too small, so the next pass
    // resizes to fit. The adapter list can grow between calls, hence a third try; after that the
    // overflow status gives an empty result.
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status != NO_ERROR) return {};
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        // An adapter that is down can still carry an address nobody can reach.
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(unicast->Address.lpSockaddr);
            if (v4->sin_family != AF_INET || (ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
            std::array<char, INET_ADDRSTRLEN> text{};
            if (::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size())) return text.data();
        }
    }
    return {};
}

std::string host_name() {
    std::array<char, 256> name{};
    // Winsock must already be started in this process, or this fails and the name comes back
    // empty.
    if (::gethostname(name.data(), static_cast<int>(name.size() - 1)) != 0) return {};
    return name.data();
}

}  // namespace larkmoor::host_addresses
