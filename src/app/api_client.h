#pragma once
// A command-line client of the running program's API on this machine: it shows the access token
// the program keeps in ~/.larkmoor/access_token, as any client must.
#include <optional>
#include <string>

namespace larkmoor::api_client {

struct Answer {
    int status = 0;
    std::string body;
};

// The token from ~/.larkmoor/access_token (HOME decides the home directory); throws a text
// saying what to do when the file is missing or unreadable.
std::string stored_token();

// Sends METHOD PATH (with `json_body` as application/json when given) to 127.0.0.1:`port` with
// "Authorization: Bearer <token>". Throws when no answer came.
Answer call(int port, const std::string& method, const std::string& path, const std::optional<std::string>& json_body);

}  // namespace larkmoor::api_client
