#pragma once
// The request as endpoints see it; the HTTP library stays behind the server adapter.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkmoor::web {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// One part of a multipart/form-data body as it starts.
struct PartHeader {
    std::string name;
    std::string filename;
    std::string content_type;
};

// Streams the raw body: `on_data` gets each chunk and returns false to stop.
using BodyReader = std::function<bool(const std::function<bool(const char*, std::size_t)>& on_data)>;
// Streams a multipart body part by part.
using MultipartReader = std::function<bool(const std::function<bool(const PartHeader&)>& on_part,
                                           const std::function<bool(const char*, std::size_t)>& on_data)>;

class BodyLimit;

// JSON bodies are small: larger ones are refused with 413 (uploads keep the configured limit),
// and nesting deeper than this with 400 before any value is built.
inline constexpr std::uint64_t MAX_JSON_BODY_BYTES = 1 << 20;
inline constexpr int MAX_JSON_DEPTH = 64;

// Whether arrays and objects in a JSON text nest deeper than `limit`; strings are skipped. One
// pass, no recursion, also on malformed text.
bool json_nesting_exceeds(std::string_view text, int limit);

class Request {
public:
    std::string method;
    std::string path;  // decoded, without the query
    Headers headers;
    std::multimap<std::string, std::string> query;
    std::vector<std::string> path_params;  // captures of the matched route, in order
    std::string remote_addr;

    std::optional<std::string> header(const std::string& name) const;
    std::optional<std::string> query_param(const std::string& name) const;
    bool has_body() const;
    bool is_multipart() const;

    // The whole body; at most `max_bytes` of it (HttpError 413 beyond). Read once, then cached.
    const std::string& body();
    // The body as a JSON object, member order kept; a missing body, one that is not JSON, or JSON
    // that is not an object all count as {}. Beyond MAX_JSON_BODY_BYTES: HttpError 413; nested
    // deeper than MAX_JSON_DEPTH: HttpError 400.
    nlohmann::ordered_json json_object();
    // Streams the body without keeping it.
    void read_body(const std::function<bool(const char*, std::size_t)>& on_data);
    void read_multipart(const std::function<bool(const PartHeader&)>& on_part,
                        const std::function<bool(const char*, std::size_t)>& on_data);
    bool body_consumed() const { return body_consumed_; }
    // False when reading stopped before the body's end: the connection cannot carry another request.
    bool body_complete() const { return body_complete_; }

    // Set by the server adapter.
    BodyReader body_reader;
    MultipartReader multipart_reader;
    std::uint64_t max_body_bytes = UINT64_MAX;

private:
    void finish_body(bool ok, const BodyLimit& limit);
    const std::string& whole_body(std::uint64_t limit);

    std::optional<std::string> body_;
    bool body_consumed_ = false;
    bool body_complete_ = true;
};

}  // namespace larkmoor::web
