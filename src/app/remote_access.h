#pragma once
// The access token every client must show, and the address the start-up prints for opening the
// interface in a browser.
#include <filesystem>
#include <string>

namespace larkmoor::app_core {

// The stored access token (one per data directory; at the first start, a new random one),
// mirrored to access_token_file() for command-line clients.
std::string access_token();

// DATA_DIR/access_token: the token as text, readable by its owner only.
std::filesystem::path access_token_file();

// Writes `token` to access_token_file() in one step (when the token is replaced).
void mirror_access_token(const std::string& token);

// "http://<host>:<port>/?token=<token>" ("/" alone when `token` is empty). A wildcard host
// (0.0.0.0, ::) is replaced by an address other machines can use: this machine's first
// non-loopback IPv4 address, else its host name.
std::string browser_address(const std::string& host, int port, const std::string& token);

}  // namespace larkmoor::app_core
