#pragma once
// How much of a request has arrived, judged from the bytes read off its connection so far: whether
// its header is whole, whether it carries a body the server will read, and how much of that body
// is in. The connection gate decides from this when a request may take a request thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace larkmoor::web {

struct RequestArrival {
    // The blank line that ends the header is in (or the header has grown too long to wait for).
    bool header_complete = false;
    std::size_t header_bytes = 0;  // up to and including that blank line
    // A body the server reads: a method that takes one, with a valid Content-Length above zero or
    // chunked transfer coding.
    bool has_body = false;
    std::optional<std::uint64_t> declared_length;  // none when chunked
    std::size_t body_bytes = 0;  // body bytes among those read (chunked: with their framing)
    // The whole request is in: its header, and its body if it has one.
    bool body_complete = false;
    // The client waits for "100 Continue" before it sends its body.
    bool expects_continue = false;
};

// `bytes` begins with a request. A header still without its end at `max_header_bytes` counts as
// complete and without a body: the HTTP layer refuses it.
RequestArrival request_arrival(std::string_view bytes, std::size_t max_header_bytes);

// A Content-Length value the server accepts: decimal digits only, at most 19 of them (any other
// form would be read as 0, or a negative one as a huge length).
bool is_valid_content_length(std::string_view value);

}  // namespace larkmoor::web
