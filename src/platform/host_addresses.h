#pragma once
// Names by which other machines may reach this one.
#include <string>

namespace larkmoor::host_addresses {

// The first IPv4 address of an interface other than loopback; "" when there is none.
std::string first_outward_ipv4();

// The machine's host name; "" when unknown.
std::string host_name();

}  // namespace larkmoor::host_addresses
