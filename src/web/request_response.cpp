/*
 * Implements header and query lookup, one-time reading of the request body under a size limit, and
 * the building of JSON answers. Streaming and whole-body reads share the body_consumed_ flag, so a
 * body can be taken from the connection once; body() and json_object() keep the text and may be
 * called again. Chunks pass through BodyLimit on their way to the caller, and finish_body turns
 * the outcome into an HttpError or a normal return.
 */
#include "web/http_error.h"
#include "web/request.h"
#include "web/response.h"

#include <strings.h>

#include <algorithm>

namespace larkmoor::web {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> Request::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Request::query_param(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

bool Request::has_body() const {
    if (auto te = header("Transfer-Encoding"); te && ::strcasecmp(te->c_str(), "chunked") == 0) return true;
    auto length = header("Content-Length");
    return length && *length != "0";
}

bool Request::is_multipart() const {
    auto type = header("Content-Type");
    // Compares just the 19 characters of the type, since a boundary parameter follows it.
    return type && ::strncasecmp(type->c_str(), "multipart/form-data", 19) == 0;
}

// Counts body bytes against the limit. Past it, the rest is read and dropped for a while, so the
// client, still sending, gets the refusal instead of a reset connection.
class BodyLimit {
public:
    explicit BodyLimit(std::uint64_t max) : max_(max) {}
    // Counts the chunk before judging it: a body of exactly max_ bytes passes, while the chunk
    // that crosses the limit is withheld whole.
    bool pass(std::size_t n) {
        seen_ += n;
        return seen_ <= max_;
    }
    // Call this after pass() has failed: seen_ is then above max_ and the unsigned subtraction
    // cannot wrap. The chunk is already counted, so its size is not needed here.
    bool drain(std::size_t) { return seen_ - max_ <= kDrainBytes; }
    bool exceeded() const { return seen_ > max_; }

private:
    static constexpr std::uint64_t kDrainBytes = 16 << 20;
    std::uint64_t max_;
    std::uint64_t seen_ = 0;
};

void Request::finish_body(bool ok, const BodyLimit& limit) {
    // Stored before the throws, so the state of the connection is known after a refusal too. The
    // limit is tested first because a drain that gives up also ends the read early, and that must
    // answer 413, not 400.
    body_complete_ = ok;
    if (limit.exceeded()) throw HttpError(413);
    if (!ok) throw HttpError(400, "The request body could not be read");
}

void Request::read_body(const std::function<bool(const char*, std::size_t)>& on_data) {
    if (body_consumed_) throw std::logic_error("request body already read");
    // Set before reading, so a read that fails midway cannot be started again on a half-used
    // stream.
    body_consumed_ = true;
    if (!has_body() || !body_reader) return;
    BodyLimit limit(max_body_bytes);
    bool ok = body_reader([&](const char* data, std::size_t n) { return limit.pass(n) ? on_data(data, n) : limit.drain(n); });
    finish_body(ok, limit);
}

void Request::read_multipart(const std::function<bool(const PartHeader&)>& on_part,
                             const std::function<bool(const char*, std::size_t)>& on_data) {
    if (body_consumed_) throw std::logic_error("request body already read");
    body_consumed_ = true;
    if (!has_body() || !multipart_reader) return;
    BodyLimit limit(max_body_bytes);
    // The limit counts the data of the parts; on_part is handed over as it is.
    bool ok = multipart_reader(on_part, [&](const char* data, std::size_t n) {
        return limit.pass(n) ? on_data(data, n) : limit.drain(n);
    });
    finish_body(ok, limit);
}

const std::string& Request::whole_body(std::uint64_t limit) {
    // The limit matters on the first read alone: a cached body is returned whatever its size.
    if (!body_) {
        const std::uint64_t configured = max_body_bytes;
        // read_body takes its limit from max_body_bytes, so the field is lowered for this one call
        // and put back on both ways out. The minimum keeps a stricter configured limit in force.
        max_body_bytes = std::min(max_body_bytes, limit);
        std::string data;
        try {
            read_body([&](const char* p, std::size_t n) {
                data.append(p, n);
                return true;
            });
        } catch (...) {
            max_body_bytes = configured;
            throw;
        }
        max_body_bytes = configured;
        // Reached on success only. After a failed read body_ stays unset, and another call throws
        // std::logic_error.
        body_ = std::move(data);
    }
    return *body_;
}

const std::string& Request::body() { return whole_body(max_body_bytes); }

bool json_nesting_exceeds(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64, the 64th open bracket passes and the 65th returns true.
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            // Stray closing brackets stop at zero; a negative depth would let later nesting go
            // deeper than the limit.
            if (depth > 0) --depth;
        }
    }
    return false;
}

nlohmann::ordered_json Request::json_object() {
    const std::string& text = whole_body(MAX_JSON_BODY_BYTES);
    if (text.empty()) return nlohmann::ordered_json::object();
    // Must come before the parse, which would otherwise build the deep value first.
    if (json_nesting_exceeds(text, MAX_JSON_DEPTH)) throw HttpError(400, "JSON body nested too deeply");
    // The false argument makes a syntax error yield a discarded value instead of an exception, so
    // bad JSON ends up as {} below.
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::ordered_json::object();
    return parsed;
}

void Response::set_header(const std::string& name, const std::string& value) {
    // Replaces the first entry whose name matches in any letter case and keeps that entry's
    // spelling and position.
    for (auto& [k, v] : headers) {
        if (::strcasecmp(k.c_str(), name.c_str()) == 0) {
            v = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

Response Response::json(const nlohmann::ordered_json& value, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    // Writes compact JSON. The replace handler puts U+FFFD in place of invalid UTF-8, where the
    // default handler would throw and lose the answer.
    r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

Response Response::json(const nlohmann::json& value, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

}  // namespace larkmoor::web
