#pragma once
// Questions about IP addresses written as text.
#include <string>

namespace larkmoor::network_address {

// Whether `address` is on the loopback interface: 127.0.0.0/8, ::1, or an IPv4-mapped 127.x
// address. Anything unparsable is not.
bool is_loopback(const std::string& address);

}  // namespace larkmoor::network_address
