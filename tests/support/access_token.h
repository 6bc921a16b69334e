#pragma once
// The access token the program under test keeps in its data directory, and HTTP clients that
// show it, as every client of the program must.
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace larkmoor::test_support {

// The token in `data_dir`/access_token; empty while the program has not written it.
inline std::string stored_access_token(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "access_token", std::ios::binary);
    std::string token;
    std::getline(in, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    return token;
}

// A client of 127.0.0.1:`port` that sends "Authorization: Bearer <token>" when there is one.
inline httplib::Client authorised_client(int port, const std::filesystem::path& data_dir) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120);
    if (const std::string token = stored_access_token(data_dir); !token.empty()) c.set_bearer_token_auth(token);
    return c;
}

}  // namespace larkmoor::test_support
