/*
 * Decides whether a request may go on, and issues the sessions that let a browser in afterwards.
 * AccessGate::check copies the current token once under the lock and judges the whole request
 * against that copy: first the query parameter, then the header and the cookies, then the
 * preflight exception. A session is the text time.random.mac with the mac keyed by the token, so
 * no list of sessions is kept here and validity is worked out anew from what the client sends.
 * That is why replacing the token is enough to end older sessions.
 */
#include "web/access_token.h"

#include "core/text.h"
#include "platform/keyed_hash.h"
#include "platform/network_address.h"
#include "platform/secure_random.h"
#include "web/envelope.h"
#include "web/http_error.h"

#include <cctype>
#include <charconv>
#include <ctime>

namespace larkmoor::web {
namespace {

// Max-Age is plain text and does not follow the constant. The assertion below compares the
// constant with a number, not with this text, so a new lifetime has to be changed in all of them
// (30 * 24 * 3600 = 2592000).
constexpr const char* kCookieAttributes = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";
static_assert(SESSION_LIFETIME_SECONDS == 2592000, "the cookie lives as long as its session");

// Comes out as 32 hexadecimal digits, which hold no dot and so cannot be confused with a session's
// separators.
constexpr std::size_t kSessionRandomBytes = 16;

// The token is the key and the fixed first line is part of the message, so a hash made with the
// same token for another purpose does not pass as a session. Changing that line ends the sessions
// issued before.
std::string session_mac(const std::string& token, std::string_view issued_and_random) {
    return keyed_hash::hmac_sha256_hex(token, "larkmoor-session\n" + std::string(issued_and_random));
}

// The scheme is matched in any case and blanks around the token are dropped: "bearer   abc " gives
// "abc". "Bearer" with nothing behind it is 6 characters after trimming and counts as no token.
std::optional<std::string> bearer_token(const Request& request) {
    auto header = request.header("Authorization");
    if (!header) return std::nullopt;
    const std::string value = text::trim(*header);
    if (value.size() < 7 || text::ascii_lower(value.substr(0, 7)) != "bearer ") return std::nullopt;
    return text::trim(std::string_view(value).substr(7));
}

bool shows_token(const Request& request, const std::string& token) {
    if (auto bearer = bearer_token(request); bearer && tokens_equal(*bearer, token)) return true;
    // Several Cookie headers may arrive (HTTP/2 proxies split them); any of them may carry it.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    auto [first, last] = request.headers.equal_range("Cookie");
    for (auto it = first; it != last; ++it) {
        // A session that has expired or belongs to an older token does not end the search; the
        // next header is still tried.
        if (auto value = cookie_value(it->second, ACCESS_COOKIE); value && session_is_valid(*value, token, now)) {
            return true;
        }
    }
    return false;
}

// The request's path on our own origin, without the token parameter. A path that begins with
// several slashes (or backslashes) would name another host to a browser ("//evil.example/"): it
// keeps one.
std::string address_without_token(const Request& request) {
    // A path that is empty or made of slashes alone finds no such character and becomes "/".
    const auto first = request.path.find_first_not_of("/\\");
    std::string location = "/" + percent_encode(first == std::string::npos ? "" : request.path.substr(first), true);
    char separator = '?';
    for (const auto& [name, value] : request.query) {
        // Dropping the token here keeps the redirect from leading back to itself:
        // "/a?token=x&b=1&c=2" becomes "/a?b=1&c=2", with '?' before the first parameter that
        // stays and '&' before the others.
        if (name == TOKEN_QUERY_PARAM) continue;
        location += separator + percent_encode(name, false) + "=" + percent_encode(value, false);
        separator = '&';
    }
    return location;
}

// What a browser shows when it opens the interface without the token: where to find the
// address that carries it. Holds nothing secret and loads nothing.
constexpr const char* kSignInPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<meta name="referrer" content="no-referrer"><title>Larkmoor</title>
<style>body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:4em auto;padding:0 1em;color:#181614;background:#faf8f5}
@media (prefers-color-scheme:dark){body{color:#ece7e1;background:#1c1a18}}</style></head><body>
<main><h1>Larkmoor</h1>
<p>This address needs Larkmoor's access token. Open the address that Larkmoor printed at its start
(<code>Open http://…/?token=… in a browser</code>), or start Larkmoor with its window.</p>
<p lang="de">Diese Adresse braucht Larkmoors Zugangsschlüssel. Öffne die Adresse, die Larkmoor beim Start
ausgegeben hat (<code>Open http://…/?token=… in a browser</code>), oder starte Larkmoor mit seinem Fenster.</p>
</main></body></html>
)";

Response unauthorised(const Request& request) {
    Response r;
    // The slash in the second test matters: "/api/x" gets the envelope, while "/apiary" gets the
    // page.
    if (request.path == "/api" || request.path.rfind("/api/", 0) == 0) {
        r = envelope_err(reason_phrase(401), 401);
    } else {
        r.status = 401;
        r.content_type = "text/html; charset=utf-8";
        r.body = kSignInPage;
    }
    r.set_header("WWW-Authenticate", "Bearer realm=\"larkmoor\"");
    // A stored refusal could be shown again after the browser has obtained its session.
    r.set_header("Cache-Control", "no-store");
    return r;
}

}  // namespace

bool is_loopback_peer(const std::string& address) { return network_address::is_loopback(address); }

bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Volatile keeps the loop from being cut short once a bit is set. Bits are only ever added:
    // 'a' ^ 'b' is 3, and equal bytes after it leave the 3 in place.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// Splits at semicolons, then at the first '=' of each item, so a value may itself contain '='.
// Items without '=' are passed over, and the first cookie of that name wins.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    std::size_t start = 0;
    while (start < header.size()) {
        auto end = header.find(';', start);
        if (end == std::string_view::npos) end = header.size();
        const std::string item = text::trim(header.substr(start, end - start));
        const auto equals = item.find('=');
        if (equals != std::string::npos && text::trim(std::string_view(item).substr(0, equals)) == name) {
            std::string value = text::trim(std::string_view(item).substr(equals + 1));
            // The length test keeps a lone quote from serving as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string percent_encode(std::string_view raw, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned matters: a negative char would be invalid for isalnum and would index kHex below
    // its start. The bytes C3 A9 become "%C3%A9".
    for (unsigned char c : raw) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string new_access_token() { return secure_random::hex(32); }

std::string issue_session(const std::string& token, std::int64_t issued_at) {
    const std::string issued_and_random = std::to_string(issued_at) + "." + secure_random::hex(kSessionRandomBytes);
    return issued_and_random + "." + session_mac(token, issued_and_random);
}

// In "5.ab.cd" the first dot ends the time and the last one starts the mac, which covers "5.ab".
// With a single dot both searches meet at the same place and the session is refused.
bool session_is_valid(std::string_view session, const std::string& token, std::int64_t now) {
    // A hash under an empty key could be computed by anyone.
    if (token.empty()) return false;
    const auto mac_start = session.rfind('.');
    const auto time_end = session.find('.');
    if (mac_start == std::string_view::npos || time_end == mac_start) return false;
    std::int64_t issued = 0;
    const auto [end, error] = std::from_chars(session.data(), session.data() + time_end, issued);
    // The number must reach exactly to the first dot: "12x.ab.cd" stops at the x and is refused,
    // as is an empty or overflowing time.
    if (error != std::errc() || end != session.data() + time_end) return false;
    // Up to 60 seconds in the future is accepted, which tolerates a clock set back slightly. The
    // time is only a claim until the mac below confirms it.
    if (issued > now + 60 || now - issued > SESSION_LIFETIME_SECONDS) return false;
    return tokens_equal(session.substr(mac_start + 1), session_mac(token, session.substr(0, mac_start)));
}

std::string session_cookie(const std::string& token) {
    return std::string(ACCESS_COOKIE) + "=" + issue_session(token, static_cast<std::int64_t>(std::time(nullptr))) +
           kCookieAttributes;
}

bool AccessGate::required() const { return !token().empty(); }

// Returns a copy, so callers go on working with one token while another thread replaces it. The
// mutex is not recursive: call this without holding it.
std::string AccessGate::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void AccessGate::replace_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

std::optional<std::string> AccessGate::new_session_cookie() const {
    const std::string current = token();
    if (current.empty()) return std::nullopt;
    return session_cookie(current);
}

// Nothing means the request may go on; a response ends it here.
std::optional<Response> AccessGate::check(const Request& request) const {
    const std::string current = token();
    if (current.empty()) return std::nullopt;
    if (request.method == "GET" || request.method == "HEAD") {
        // Tested before the cookies, so that a browser with a running session also gets the token
        // out of its address bar. A wrong token in the query is not refused here: a valid header
        // or cookie still lets the request through.
        if (auto offered = request.query_param(TOKEN_QUERY_PARAM); offered && tokens_equal(*offered, current)) {
            Response r;
            r.status = 303;
            r.set_header("Location", address_without_token(request));
            r.set_header("Set-Cookie", session_cookie(current));
            r.set_header("Cache-Control", "no-store");
            return r;
        }
    }
    // Loopback proves nothing: any account on this machine, and any sandboxed process, reaches it.
    if (shows_token(request, current)) return std::nullopt;
    // A preflight carries no credentials by design and changes nothing.
    if (request.method == "OPTIONS" && request.header("Access-Control-Request-Method")) return std::nullopt;
    return unauthorised(request);
}

}  // namespace larkmoor::web
