#pragma once
// Serving beyond the loopback interface: the access token other machines must show, and the
// address the start-up prints for opening the interface in a browser.
#include <string>

namespace larkmoor::app_core {

// The stored access token; at the first start that needs one, a new random token, stored.
std::string remote_access_token();

// "http://<host>:<port>/", with "?token=<token>" when `token` is not empty. A wildcard host
// (0.0.0.0, ::) is replaced by an address other machines can use: this machine's first
// non-loopback IPv4 address, else its host name.
std::string browser_address(const std::string& host, int port, const std::string& token);

}  // namespace larkmoor::app_core
