#pragma once
// HTTP requests for downloads, over libcurl: a HEAD whose redirect is not followed, and a GET from
// a byte offset that follows redirects and hands each received piece to the caller. Plain HTTP is
// refused unless allowed, and even then only towards loopback hosts; certificates are checked.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace larkmoor::http_transfer {

enum class FailureKind {
    network,         // no connection, name not resolved, connection dropped
    timeout,         // nothing arrived for the stall time, or the connection took too long
    tls,             // certificate not trusted, handshake failed
    http_status,     // an HTTP error status
    invalid_answer,  // too many redirects, a redirect to plain HTTP, a size beyond the limit
    cancelled,       // the caller asked to stop
    write_failed,    // the caller's sink failed (its exception is rethrown instead)
};

class TransferError : public std::runtime_error {
public:
    TransferError(FailureKind kind, const std::string& message, long status = 0)
        : std::runtime_error(message), kind_(kind), status_(status) {}
    FailureKind kind() const noexcept { return kind_; }
    long status() const noexcept { return status_; }

private:
    FailureKind kind_;
    long status_;
};

struct Options {
    bool allow_plain_http_to_loopback = false;
    std::optional<std::string> ca_file;  // trusted certificates instead of the system's
    long connect_timeout_seconds = 30;
    long stall_timeout_seconds = 60;     // a transfer that receives nothing this long fails
    long max_redirects = 5;
};

struct HeadAnswer {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; the last of repeated ones
};

// HEAD `url`, not following a redirect. Throws TransferError for anything but an answer (an
// error status is an answer: the caller judges it).
HeadAnswer head(const std::string& url, const Options& options);

struct FetchStart {
    long status = 0;                          // 200 or 206
    std::int64_t offset = 0;                  // where the received bytes start
    std::optional<std::int64_t> total_size;   // the whole resource's size, when told
};

// GET `url` from byte `offset` on (a Range request when offset > 0), following redirects; each
// target must pass the same rule as `url` before any request is sent to it.
// `on_start` is called once, before the first byte, with where the answer starts (a server that
// ignores the range starts at 0); `on_data` then receives each piece. Either may throw to abort:
// its exception is rethrown. `cancelled` is polled; when it says so the transfer stops with
// FailureKind::cancelled. `max_bytes` caps what one answer may deliver.
void fetch(const std::string& url, std::int64_t offset, std::int64_t max_bytes, const Options& options,
           const std::function<void(const FetchStart&)>& on_start,
           const std::function<void(std::string_view)>& on_data, const std::function<bool()>& cancelled);

// Whether `url` names a loopback host (127.0.0.0/8, ::1 or localhost).
bool is_loopback_url(const std::string& url);

// The scheme of `url` in lower case ("https"), or empty when it has none.
std::string url_scheme(const std::string& url);

}  // namespace larkmoor::http_transfer
