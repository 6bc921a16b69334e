#include "app/api_client.h"

#include "core/config.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/user_dirs.h"

#include <httplib.h>

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace larkmoor::api_client {

std::string stored_token() {
    const auto file = user_dirs::home_dir() / (std::string(".") + config::APP_NAME) / "access_token";
    std::ifstream in(file, std::ios::binary);
    std::string token;
    // Only the first line counts: a blank first line is refused even when a token follows below
    // it.
    if (!in || !std::getline(in, token) || text::trim(token).empty()) {
        throw std::runtime_error("cannot read the access token from " + paths::text(file) +
                                 " (start Larkmoor once as this user; only its owner may read it)");
    }
    return text::trim(token);
}

Answer call(int port, const std::string& method, const std::string& path, const std::optional<std::string>& json_body) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(600);  // a search may wait for the vectors to load
    client.set_bearer_token_auth(stored_token());
    httplib::Request request;
    request.method = method;
    for (auto& c : request.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    request.path = path;
    if (json_body) {
        request.body = *json_body;
        request.set_header("Content-Type", "application/json");
    }
    auto result = client.send(request);
    if (!result) {
        throw std::runtime_error("no answer from 127.0.0.1:" + std::to_string(port) + " (" +
                                 httplib::to_string(result.error()) + "); is Larkmoor running on that port?");
    }
    return {result->status, result->body};
}

}  // namespace larkmoor::api_client
