#pragma once
// The HTTP application: the endpoint groups under /api, the built user interface at the root,
// and the failure handling that turns every failure into the JSON envelope.
#include "web/access_token.h"
#include "web/request.h"
#include "web/response.h"
#include "web/router.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace larkmoor::web {

struct AppSettings {
    std::filesystem::path static_dir;  // frontend/dist
    std::filesystem::path frames_dir;
    std::filesystem::path proxy_dir;
    std::uint64_t max_content_length = 2147483648ULL;
    // "*" for every origin, else a comma-separated list; empty allows no cross-origin access.
    std::string cors_origins;
    // Answer 403 to requests whose Host is not a loopback name (set while bound to loopback).
    bool require_loopback_host = true;
    // Every client must show this token (see access_token.h); empty only to test the frame alone.
    std::string access_token;
    // Told the new token when the user replaces it (to print the new address for browsers).
    std::function<void(const std::string& token)> on_token_replaced;
};

class App {
public:
    explicit App(AppSettings settings);

    const AppSettings& settings() const { return settings_; }
    Router& router() { return router_; }
    AccessGate& access_gate() { return access_gate_; }

    // Everything the frame does for one request: host check, access token, refusal of writes
    // from other sites, CORS, routing, static files and fallback, and the failure handlers.
    // Never throws.
    Response handle(Request& request) const;

    // The fallback for paths no endpoint claims (GET and HEAD).
    Response serve_frontend(const Request& request) const;
    // The answer for a request that ends in 404, decided by its path alone.
    Response not_found(const Request& request) const;

private:
    Response dispatch(Request& request) const;
    void add_cors_headers(const Request& request, Response& response) const;
    bool origin_allowed(const std::string& origin) const;
    bool host_allowed(const Request& request) const;

    AppSettings settings_;
    Router router_;
    AccessGate access_gate_;
    bool cors_any_ = false;
    std::vector<std::string> cors_list_;
};

// Builds the application from the core configuration with every endpoint group. `access_token`
// (never empty) and `on_token_replaced` as in AppSettings.
std::unique_ptr<App> create_app(bool require_loopback_host, std::string access_token,
                                std::function<void(const std::string&)> on_token_replaced = {});

// Lexically resolves a request path inside `root`; nothing when it would leave it.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, const std::string& request_path);

}  // namespace larkmoor::web
