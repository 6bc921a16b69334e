#pragma once
// The access token every client must show, this machine's own included: as "Authorization: Bearer
// <token>", or once, as ?token=, which a browser trades for a session cookie. The cookie holds a
// session secret derived from the token, never the token: replacing the token ends every session.
#include "web/request.h"
#include "web/response.h"

#include <cstdint>
#include <mutex>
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

// A new random access token: 64 hexadecimal digits.
std::string new_access_token();

// How long a session lasts before the token must be shown again.
inline constexpr std::int64_t SESSION_LIFETIME_SECONDS = 30LL * 24 * 3600;

// A session secret issued at `issued_at` (Unix seconds) against `token`: the time, a random part
// and their keyed hash under the token, separated by dots.
std::string issue_session(const std::string& token, std::int64_t issued_at);
// Whether `session` was issued against `token` and is not older than SESSION_LIFETIME_SECONDS.
bool session_is_valid(std::string_view session, const std::string& token, std::int64_t now);

// The Set-Cookie value that hands a browser a new session.
std::string session_cookie(const std::string& token);

// Holds the token every client must show, from any number of threads. Without a token (an
// application built to test the frame alone) nobody is asked.
class AccessGate {
public:
    explicit AccessGate(std::string token) : token_(std::move(token)) {}

    bool required() const;
    // What the frame answers before routing. Nothing when the request may go on: it shows the
    // token or a valid session, or it is a CORS preflight. A GET or HEAD carrying the right
    // ?token= is answered with a redirect to the same path of our own origin without it, setting
    // a session cookie. Everyone else gets 401: the envelope under /api, elsewhere a short page
    // saying where the address with the token is found.
    std::optional<Response> check(const Request& request) const;
    // Puts `token` in place of the current one: every session issued so far ends.
    void replace_token(std::string token);
    // A Set-Cookie value with a new session for the current token (nothing without a token).
    std::optional<std::string> new_session_cookie() const;

private:
    std::string token() const;

    mutable std::mutex mutex_;
    std::string token_;
};

}  // namespace larkmoor::web
