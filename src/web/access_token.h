#pragma once
// The access token that peers off the loopback interface must show: as the cookie the first visit
// with ?token= trades it for, or as "Authorization: Bearer <token>".
#include "web/request.h"
#include "web/response.h"

#include <optional>
#include <string>
#include <string_view>

namespace larkmoor::web {

inline constexpr const char* ACCESS_COOKIE = "larkmoor_access";
inline constexpr const char* TOKEN_QUERY_PARAM = "token";

// Whether a peer address (as the socket reports it) is on the loopback interface: 127.0.0.0/8,
// ::1, or an IPv4-mapped 127.x address. Anything unparsable is not.
bool is_loopback_peer(const std::string& address);

// Compares in time that depends on the lengths only, never on where the texts differ.
bool tokens_equal(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// Percent-encodes everything but unreserved characters (and '/' when `keep_slash`).
std::string percent_encode(std::string_view raw, bool keep_slash);

// What the frame answers before routing. Nothing when the request may go on: a loopback peer
// that named a loopback host, or one that shows `token`. A GET or HEAD carrying the right
// ?token= is answered with a redirect to the same address without it, setting the cookie.
// Everyone else gets the 401 envelope. An empty `token` lets every request go on.
std::optional<Response> check_access(const Request& request, const std::string& token);

}  // namespace larkmoor::web
