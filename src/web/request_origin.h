#pragma once
// Where a request comes from and where it was sent to, as browsers tell it: the Host, Origin and
// Sec-Fetch-Site headers. Used by the frame to keep other web sites from acting on the library.
#include "web/request.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace larkmoor::web {

struct Origin {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 address keeps its brackets
    int port = 0;
    bool operator==(const Origin&) const = default;
};

// Parses "scheme://host[:port]" (no path); nothing for "null" or anything malformed.
std::optional<Origin> parse_origin(std::string_view text);

// The host name of a Host header, lower case, without the port ("[::1]" keeps its brackets).
std::string host_name(std::string_view host_header);

// Whether a Host header names the loopback interface: localhost, 127.0.0.1 or [::1].
bool is_loopback_host_header(std::string_view host_header);

// The server's own origin for this request: plain HTTP to the host and port of its Host header.
std::optional<Origin> own_origin(const Request& request);

// Methods that cannot change anything: GET, HEAD, OPTIONS.
bool is_safe_method(const std::string& method);

// Whether a request that can change something was sent by a page of another site: its
// Sec-Fetch-Site says so, or its Origin is neither the server's own nor one `allowed` admits.
// An origin `allowed` admits may also send it cross-site. Clients that send neither header
// (scripts, command-line tools) pass.
bool is_cross_site_write(const Request& request, const std::function<bool(const std::string&)>& allowed);

// Whether a request for the API, whatever its method, comes from a page of another site (its
// Sec-Fetch-Site is "cross-site" or "same-site") whose Origin `allowed` does not admit: such a
// page may not embed the user's pictures nor learn which media exist. Navigations to the
// interface's own pages are not API requests and stay open to links from anywhere.
bool is_cross_site_api_request(const Request& request, const std::function<bool(const std::string&)>& allowed);

}  // namespace larkmoor::web
