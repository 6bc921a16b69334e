/*
 * Splits Host and Origin headers into comparable parts and decides from them whether a request
 * comes from a foreign page. Both header forms go through one authority splitter, which signals
 * malformed text by an empty host and port -1. Missing ports are filled in, so origins compare
 * field by field. The two cross-site checks build on this and let the caller's `allowed` admit
 * further origins.
 */
#include "web/request_origin.h"

#include "core/text.h"

#include <charconv>

namespace larkmoor::web {
namespace {

int default_port(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// "host[:port]" into its parts; the port is nothing when absent, -1 when malformed.
std::pair<std::string, std::optional<int>> split_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    // The colons inside an IPv6 address must not be taken for the port separator: "[::1]:8080"
    // gives host "[::1]", rest ":8080" and port 8080.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {std::string(), -1};
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return {std::string(), -1};
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return {text::ascii_lower(std::string(host)), std::nullopt};
    }
    if (port.empty()) return {text::ascii_lower(std::string(host)), std::nullopt};
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end test refuses "80x", and the range test refuses 0, negative numbers and 65536.
    if (error != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) {
        return {std::string(), -1};
    }
    return {text::ascii_lower(std::string(host)), value};
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    Origin origin;
    origin.scheme = text::ascii_lower(std::string(text.substr(0, separator)));
    const std::string_view authority = text.substr(separator + 3);
    // These characters would start a path, query or fragment, or mark user information, none of
    // which belongs in an origin. A trailing slash therefore makes the text malformed too.
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
    auto [host, port] = split_authority(authority);
    if (host.empty() || (port && *port < 0)) return std::nullopt;
    origin.host = std::move(host);
    origin.port = port ? *port : default_port(origin.scheme);
    return origin;
}

std::string host_name(std::string_view host_header) {
    return split_authority(text::trim(host_header)).first;
}

bool is_loopback_host_header(std::string_view host_header) {
    // A malformed header gives an empty name, which matches none of the three.
    const std::string name = host_name(host_header);
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

std::optional<Origin> own_origin(const Request& request) {
    auto host = request.header("Host");
    if (!host) return std::nullopt;
    auto [name, port] = split_authority(text::trim(*host));
    if (name.empty() || (port && *port < 0)) return std::nullopt;
    return Origin{"http", std::move(name), port ? *port : 80};
}

bool is_safe_method(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool is_cross_site_write(const Request& request, const std::function<bool(const std::string&)>& allowed) {
    if (is_safe_method(request.method)) return false;
    const auto origin = request.header("Origin");
    if (origin) {
        const auto parsed = parse_origin(*origin);
        const auto own = own_origin(request);
        // Asked before the comparison and before Sec-Fetch-Site, either of which could otherwise
        // refuse an admitted origin. It gets the header as sent, not the parsed form.
        if (allowed(*origin)) return false;
        // An Origin that cannot be parsed, such as "null", counts as foreign, and so does any
        // Origin when Host is missing or malformed. A match does not end the check: Sec-Fetch-Site
        // below can still refuse.
        if (!parsed || !own || !(*parsed == *own)) return true;
    }
    // Browsers that send Sec-Fetch-Site say "same-origin" for the program's own pages and "none"
    // for what the user typed or bookmarked.
    if (auto site = request.header("Sec-Fetch-Site")) {
        const std::string value = text::ascii_lower(text::trim(*site));
        return value != "same-origin" && value != "none";
    }
    return false;
}

bool is_cross_site_api_request(const Request& request, const std::function<bool(const std::string&)>& allowed) {
    // The slash in the prefix keeps a path such as "/apiary" outside the rule.
    if (request.path != "/api" && request.path.rfind("/api/", 0) != 0) return false;
    const auto site = request.header("Sec-Fetch-Site");
    if (!site) return false;
    const std::string value = text::ascii_lower(text::trim(*site));
    if (value != "cross-site" && value != "same-site") return false;
    const auto origin = request.header("Origin");
    // Without an Origin there is nothing to admit, so the request counts as foreign; browsers
    // commonly leave it out when a page embeds a picture.
    return !origin || !allowed(*origin);
}

}  // namespace larkmoor::web
