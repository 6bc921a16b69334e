#include "web/request_arrival.h"

#include <algorithm>
#include <string>

#include <strings.h>

namespace larkmoor::web {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
// A chunk-size line longer than this is no chunk size: the HTTP layer refuses the body.
constexpr std::size_t kMaxChunkLine = 1024;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Where the header ends (just past its blank line), or kNone.
std::size_t header_end(std::string_view bytes) {
    const std::size_t crlf = bytes.find("\r\n\r\n");
    const std::size_t lf = bytes.find("\n\n");
    return std::min(crlf == kNone ? kNone : crlf + 4, lf == kNone ? kNone : lf + 2);
}

struct BodyFraming {
    std::size_t length_headers = 0;
    std::string_view length;
    bool chunked = false;
    bool expects_continue = false;
    bool transfer_coding_seen = false;
};

BodyFraming framing_of(std::string_view header) {
    BodyFraming f;
    std::size_t at = header.find('\n');  // past the request line
    while (at != kNone && at + 1 < header.size()) {
        const std::size_t start = at + 1;
        at = header.find('\n', start);
        const std::string_view line = header.substr(start, at == kNone ? kNone : at - start);
        const std::size_t colon = line.find(':');
        if (colon == kNone) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equals_ignoring_case(name, "Content-Length")) {
            ++f.length_headers;
            f.length = value;
        } else if (equals_ignoring_case(name, "Transfer-Encoding") && !f.transfer_coding_seen) {
            // The first one decides, as it does for the HTTP layer.
            f.transfer_coding_seen = true;
            f.chunked = equals_ignoring_case(value, "chunked");
        } else if (equals_ignoring_case(name, "Expect")) {
            f.expects_continue = equals_ignoring_case(value, "100-continue");
        }
    }
    return f;
}

bool method_takes_body(std::string_view header) {
    const std::string_view method = header.substr(0, header.find(' '));
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a chunked body starting at `body` is whole. Framing that is not chunked coding counts as
// whole: the HTTP layer reads it and refuses it.
bool chunked_body_complete(std::string_view body) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t line_end = body.find('\n', at);
        if (line_end == kNone) return body.size() - at > kMaxChunkLine;
        std::uint64_t size = 0;
        std::size_t digits = 0;
        std::size_t i = at;
        for (; i < line_end && hex_value(body[i]) >= 0; ++i, ++digits) {
            if (digits == 15) return true;  // larger than any body we take
            size = size * 16 + static_cast<std::uint64_t>(hex_value(body[i]));
        }
        if (digits == 0 || (i < line_end && body[i] != ';' && body[i] != '\r' && body[i] != ' ' && body[i] != '\t')) {
            return true;
        }
        at = line_end + 1;
        if (size == 0) return body.find('\n', at) != kNone;  // the blank line after the last chunk
        if (body.size() - at < size + 2) return false;
        at += size;
        if (body.substr(at, 2) != "\r\n") return true;
        at += 2;
    }
}

}  // namespace

bool is_valid_content_length(std::string_view value) {
    return !value.empty() && value.size() <= 19 && value.find_first_not_of("0123456789") == kNone;
}

RequestArrival request_arrival(std::string_view bytes, std::size_t max_header_bytes) {
    RequestArrival a;
    const std::size_t end = header_end(bytes);
    if (end == kNone) {
        if (bytes.size() >= max_header_bytes) {
            a.header_complete = a.body_complete = true;
            a.header_bytes = bytes.size();
        }
        return a;
    }
    a.header_complete = a.body_complete = true;
    a.header_bytes = end;
    const std::string_view header = bytes.substr(0, end);
    const BodyFraming f = framing_of(header);
    const std::string_view body = bytes.substr(end);
    if (!method_takes_body(header)) return a;
    if (f.chunked) {
        a.has_body = true;
        a.body_bytes = body.size();
        a.body_complete = chunked_body_complete(body);
    } else if (f.length_headers == 1 && is_valid_content_length(f.length)) {
        const std::uint64_t length = std::stoull(std::string(f.length));
        if (length == 0) return a;
        a.has_body = true;
        a.declared_length = length;
        a.body_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), length));
        a.body_complete = a.body_bytes == length;
    }
    // Any other length is refused by the server before a body is read.
    a.expects_continue = a.has_body && f.expects_continue;
    return a;
}

}  // namespace larkmoor::web
