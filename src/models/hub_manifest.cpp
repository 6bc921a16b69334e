/*
 * Turns the hub's answer to a HEAD request into a checked description of one file, or throws
 * DownloadFailure. resolve_remote_file drives the work: it builds the address with resolve_url,
 * sends the request and follows redirects that stay on the hub until an answer describes the file
 * itself. remote_file_from_head then takes commit, hash and size from that answer's headers and
 * refuses malformed values. The functions share no state, so they need no particular order of
 * calls.
 */
#include "models/hub_manifest.h"

#include "models/download_failure.h"
#include "models/hub_files.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace larkmoor::models {
namespace {

// A missing header and an empty one both come back as an empty string; the checks on the value
// then treat them alike.
std::string header(const http_transfer::HeadAnswer& answer, const std::string& name) {
    auto it = answer.headers.find(name);
    return it == answer.headers.end() ? std::string() : it->second;
}

// Both length bounds are inclusive. Capital letters fail, so callers lower the text first.
bool is_hex(const std::string& text, std::size_t min_length, std::size_t max_length) {
    return text.size() >= min_length && text.size() <= max_length &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// `W/"abc"` or `"abc"` → `abc`, in lower case.
std::string etag_value(std::string tag) {
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    // The length check keeps a lone quote from counting as both the opening and the closing one,
    // and keeps front() and back() off an empty string.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
    return tag;
}

std::optional<std::int64_t> size_value(const std::string& text) {
    // Twelve digits at most, so the largest value is 999999999999 and std::stoll cannot overflow.
    // Signs, spaces and decimal points are refused as well.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(text);
}

[[noreturn]] void invalid(const std::string& what, const std::string& url) {
    throw DownloadFailure(failure_codes::HUB_ANSWER_INVALID, what + " (" + url + ")");
}

}  // namespace

std::string resolve_url(const std::string& endpoint, const std::string& repo, const std::string& name) {
    std::string base = endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + repo + "/resolve/main/" + name;
}

RemoteFile remote_file_from_head(const http_transfer::HeadAnswer& answer, const std::string& url) {
    // Redirects (3xx) pass, because the answer for a large file is itself a redirect that carries
    // the headers needed below.
    if (answer.status >= 400 || answer.status < 200) {
        throw DownloadFailure(failure_codes::HUB_REFUSED, "HTTP " + std::to_string(answer.status) + " (" + url + ")");
    }
    RemoteFile file;
    file.url = url;
    file.commit = header(answer, "x-repo-commit");
    std::transform(file.commit.begin(), file.commit.end(), file.commit.begin(), [](unsigned char c) { return std::tolower(c); });
    // The commit becomes a folder name: nothing but a hexadecimal commit id is taken.
    if (!is_hex(file.commit, 7, 64)) invalid("No valid X-Repo-Commit in the hub's answer", url);

    const std::string linked = etag_value(header(answer, "x-linked-etag"));
    std::optional<std::int64_t> size;
    // The linked headers win over ETag and Content-Length, which on a redirect describe the
    // redirect and not the file behind it.
    if (!linked.empty()) {
        file.hash_kind = HashKind::sha256;
        file.hash = linked;
        size = size_value(header(answer, "x-linked-size"));
    } else if (answer.status == 200) {
        file.hash = etag_value(header(answer, "etag"));
        // The length picks the algorithm: 64 characters mean SHA-256, anything else is taken as a
        // git blob's SHA-1. A 32-character tag therefore lands in the second group and fails the
        // 40-character check below.
        file.hash_kind = file.hash.size() == 64 ? HashKind::sha256 : HashKind::git_blob_sha1;
        size = size_value(header(answer, "content-length"));
    } else {
        invalid("A redirect without X-Linked-Etag", url);
    }
    const std::size_t hash_length = file.hash_kind == HashKind::sha256 ? 64 : 40;
    if (!is_hex(file.hash, hash_length, hash_length)) invalid("No valid hash in the hub's answer", url);
    // An empty optional means missing or malformed; a stated size of 0 is a value and passes.
    if (!size) invalid("No valid size in the hub's answer", url);
    if (*size > MAX_FILE_BYTES) invalid("The file is larger than any model file (" + std::to_string(*size) + " bytes)", url);
    file.size = *size;
    return file;
}

RemoteFile resolve_remote_file(const std::string& endpoint, const std::string& repo, const std::string& name,
                               const http_transfer::Options& options) {
    std::string url = resolve_url(endpoint, repo, name);
    const std::string first_url = url;
    // With max_redirects at 3, hops 0 to 2 may each follow a redirect; a further one on hop 3
    // throws, after four requests in all.
    for (long hop = 0;; ++hop) {
        http_transfer::HeadAnswer answer;
        try {
            answer = http_transfer::head(url, options);
        } catch (const http_transfer::TransferError& e) {
            throw_as_download_failure(e);
        }
        const std::string location = header(answer, "location");
        // A location starting with a single slash stays on the same host, while `//` would name
        // another one. A redirect carrying X-Linked-Etag already describes the file, so it is read
        // here and not followed.
        const bool within_hub = answer.status >= 300 && answer.status < 400 && !location.empty() &&
                                location.front() == '/' && (location.size() < 2 || location[1] != '/') &&
                                answer.headers.find("x-linked-etag") == answer.headers.end();
        if (!within_hub) {
            RemoteFile file = remote_file_from_head(answer, url);
            file.url = url;
            return file;
        }
        if (hop >= options.max_redirects) invalid("Too many redirects", first_url);
        std::string base = endpoint;
        while (!base.empty() && base.back() == '/') base.pop_back();
        // The endpoint's origin: scheme and host, without any path it may carry.
        const auto origin_end = base.find('/', base.find("://") + 3);
        // The location replaces the endpoint's whole path: an endpoint ending in `/mirror` with
        // location `/new/name` gives the bare host followed by `/new/name`.
        url = (origin_end == std::string::npos ? base : base.substr(0, origin_end)) + location;
    }
}

void throw_as_download_failure(const http_transfer::TransferError& error) {
    using http_transfer::FailureKind;
    // Cancelled and network failures leave the switch for the final throw, so no path returns, as
    // [[noreturn]] requires.
    switch (error.kind()) {
        case FailureKind::timeout:
            throw DownloadFailure(failure_codes::NETWORK_TIMEOUT, error.what());
        case FailureKind::tls:
            throw DownloadFailure(failure_codes::TLS_FAILED, error.what());
        case FailureKind::http_status:
            throw DownloadFailure(failure_codes::HUB_REFUSED, error.what());
        case FailureKind::invalid_answer:
            throw DownloadFailure(failure_codes::HUB_ANSWER_INVALID, error.what());
        case FailureKind::write_failed:
            throw DownloadFailure(failure_codes::WRITE_FAILED, error.what());
        case FailureKind::cancelled:
        case FailureKind::network:
            break;
    }
    throw DownloadFailure(failure_codes::NETWORK_FAILED, error.what());
}

}  // namespace larkmoor::models
