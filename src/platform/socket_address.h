#pragma once
// A socket address as the numeric text and port that logs and checks use.
#include "platform/socket_api.h"

#include <string>

namespace larkmoor::sockets {

// IPv4 and IPv6 addresses; false for any other family.
bool format_address(const sockaddr_storage& address, std::string& ip, int& port);

}  // namespace larkmoor::sockets
