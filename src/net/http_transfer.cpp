/*
 * Performs HEAD and ranged GET requests, one libcurl easy handle per request. fetch checks the
 * first address, then calls fetch_once for each hop until an answer is not a redirect; a single
 * FetchContext carries the state across hops. While curl_easy_perform runs, libcurl calls back
 * into collect_header, receive and progress, which fill that context and pass data to the caller's
 * functions. Exceptions must not cross libcurl's C frames, so receive stores them in the context
 * and fetch_once rethrows them afterwards.
 */
#include "net/http_transfer.h"

#include "net/curl_handles.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace larkmoor::http_transfer {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Besides blanks, this removes the CR LF that libcurl leaves at the end of a header line.
std::string trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Parsing with flags 0 makes libcurl reject an address without a scheme, so "example.org/x" gives
// nullopt instead of a guessed http. Scheme and host come back in lower case, ready for plain
// comparison.
std::optional<UrlParts> parse_url(const std::string& url) {
    struct Deleter {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, Deleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK && value) *out = lower(value);
        // libcurl allocated the string and `lower` has copied it by now; curl_free accepts null,
        // so the failed case needs no branch.
        curl_free(value);
    }
    return parts;
}

// libcurl reports an IPv6 host in brackets, so "[::1]" is cut to "::1" before comparing.
bool loopback_host(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    if (host.rfind("127.", 0) != 0) return false;
    return host.find_first_not_of("0123456789.") == std::string::npos;
}

bool scheme_allowed(const std::string& url, const Options& options) {
    auto parts = parse_url(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && options.allow_plain_http_to_loopback && loopback_host(parts->host);
}

// Plain HTTP only towards loopback, and only when the caller allows it.
void check_scheme(const std::string& url, const Options& options) {
    // Parsed separately so that a malformed address gets its own message rather than the one about
    // https.
    if (!parse_url(url)) throw TransferError(FailureKind::invalid_answer, "Not a valid address: " + url);
    if (!scheme_allowed(url, options)) {
        throw TransferError(FailureKind::invalid_answer, "Refusing an address that is not https: " + url);
    }
}

// curl_easy_setopt is variadic and converts nothing, so a number must arrive as exactly a long;
// this overload makes sure of that. In the string overload below, libcurl copies the text, so a
// temporary may be passed.
void set(CURL* easy, CURLoption option, long value) { curl_easy_setopt(easy, option, value); }
void set(CURL* easy, CURLoption option, const std::string& value) { curl_easy_setopt(easy, option, value.c_str()); }

// Settings shared by HEAD and GET. `error_buffer` must have CURL_ERROR_SIZE bytes and outlive the
// transfer, since libcurl keeps only the pointer. The low-speed pair ends a transfer that averages
// under one byte per second for the stall time, which kind_of reports as a timeout.
void common_options(CURL* easy, const std::string& url, const Options& options, char* error_buffer) {
    set(easy, CURLOPT_URL, url);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    // This limits libcurl by scheme only; the loopback condition on http is enforced by
    // scheme_allowed before a request is made.
    const std::string protocols = options.allow_plain_http_to_loopback ? "http,https" : "https";
    set(easy, CURLOPT_PROTOCOLS_STR, protocols);
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(easy, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(easy, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) set(easy, CURLOPT_CAINFO, *options.ca_file);
    set(easy, CURLOPT_USERAGENT, std::string("larkmoor"));
}

FailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return FailureKind::tls;
        case CURLE_HTTP_RETURNED_ERROR:
            return FailureKind::http_status;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_URL_MALFORMAT:
        case CURLE_WEIRD_SERVER_REPLY:
            return FailureKind::invalid_answer;
        // This is the code libcurl returns when `progress` gives a nonzero result.
        case CURLE_ABORTED_BY_CALLBACK:
            return FailureKind::cancelled;
        case CURLE_WRITE_ERROR:
            return FailureKind::write_failed;
        // Unlisted codes, such as an unresolved name or a refused connection, count as network
        // failures.
        default:
            return FailureKind::network;
    }
}

// Prefers the text libcurl wrote for this transfer and falls back to the generic one when the
// buffer is still empty. A refused status replaces both, giving for example "HTTP 404 (<url>)".
// `status` stays 0 when no answer arrived.
[[noreturn]] void fail(CURL* easy, CURLcode code, const char* error_buffer, const std::string& url) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (code == CURLE_HTTP_RETURNED_ERROR) detail = "HTTP " + std::to_string(status);
    throw TransferError(kind_of(code), detail + " (" + url + ")", status);
}

// Header lines of the latest response only: a redirect's headers are dropped at the next status line.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
    // libcurl passes the line without a terminating zero, so its length must come from size *
    // count.
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Lower-case keys let start_of find "content-range" however the server spells it.
        headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * count;
}

// Lives for one fetch call and borrows that call's arguments through its pointers. `easy` and
// `headers` are renewed for each hop, while `started`, `received` and `failure` carry on; redirect
// bodies are not counted in `received`.
struct FetchContext {
    CURL* easy = nullptr;
    std::int64_t requested_offset = 0;
    std::int64_t max_bytes = 0;
    const Options* options = nullptr;
    const std::function<void(const FetchStart&)>* on_start = nullptr;
    const std::function<void(std::string_view)>* on_data = nullptr;
    const std::function<bool()>* cancelled = nullptr;
    std::map<std::string, std::string> headers;
    bool started = false;
    std::int64_t received = 0;
    std::exception_ptr failure;
};

// At most 18 digits are accepted, so the largest value, 999999999999999999, fits and std::stoll
// cannot overflow. Anything else, such as the "*" of an unknown total, gives nullopt.
std::optional<std::int64_t> number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return std::nullopt;
    return std::stoll(text);
}

long response_status(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bool is_redirect(long status) { return status >= 300 && status < 400; }

// Checks that the answer is usable and tells where its bytes belong. With offset 1000 requested,
// "bytes 1000-4999/5000" gives offset 1000 and total size 5000.
FetchStart start_of(FetchContext& context) {
    FetchStart start;
    start.status = response_status(context.easy);
    if (start.status == 206) {
        // "bytes <first>-<last>/<total>"
        const std::string range = context.headers["content-range"];
        const auto space = range.find(' '), dash = range.find('-'), slash = range.find('/');
        auto first = space != std::string::npos && dash != std::string::npos ? number(range.substr(space + 1, dash - space - 1)) : std::nullopt;
        // Bytes from another position would be put in the wrong place by a caller that resumes a
        // file, so a mismatch or unreadable range ends the fetch.
        if (!first || *first != context.requested_offset) {
            throw TransferError(FailureKind::invalid_answer, "Unexpected Content-Range: " + range);
        }
        start.offset = *first;
        if (slash != std::string::npos) start.total_size = number(range.substr(slash + 1));
    } else if (start.status == 200) {
        start.offset = 0;
        // A 200 carries the whole resource, so its length is the total. A missing header reads as
        // an empty string and leaves the size unknown.
        start.total_size = number(context.headers["content-length"]);
    } else {
        // CURLOPT_FAILONERROR catches only 400 and above; other statuses without a usable body,
        // such as 204, end here.
        throw TransferError(FailureKind::http_status, "HTTP " + std::to_string(start.status), start.status);
    }
    return start;
}

// Called by libcurl for each body piece. The first piece triggers start_of and on_start, so a
// wrong status or offset is refused before on_data sees a byte.
size_t receive(char* data, size_t size, size_t count, void* user) {
    auto& context = *static_cast<FetchContext*>(user);
    const size_t bytes = size * count;
    // A redirect's own body is not the resource; the next hop brings that.
    if (is_redirect(response_status(context.easy))) return bytes;
    try {
        if (!context.started) {
            context.started = true;
            (*context.on_start)(start_of(context));
        }
        context.received += static_cast<std::int64_t>(bytes);
        // Checked before the piece is handed on: with a limit of 100 and two pieces of 60, the
        // caller gets the first 60 bytes and the second piece ends the fetch.
        if (context.received > context.max_bytes) {
            throw TransferError(FailureKind::invalid_answer, "The answer is larger than expected");
        }
        (*context.on_data)(std::string_view(data, bytes));
        return bytes;
    } catch (...) {
        context.failure = std::current_exception();
        // For an empty piece, returning 0 would mean success, hence the 1.
        return bytes == 0 ? 1 : 0;  // anything but `bytes` stops the transfer
    }
}

// libcurl also calls this while no data flows, so a stalled transfer can still be cancelled.
// `cancelled` must hold a callable, as it is called without a check.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& context = *static_cast<FetchContext*>(user);
    return (*context.cancelled)() ? 1 : 0;
}

}  // namespace

// An address that cannot be parsed also gives the empty string.
std::string url_scheme(const std::string& url) {
    auto parts = parse_url(url);
    return parts ? parts->scheme : std::string();
}

bool is_loopback_url(const std::string& url) {
    auto parts = parse_url(url);
    return parts && loopback_host(parts->host);
}

// Redirects and error statuses come back as normal answers, because neither following nor
// CURLOPT_FAILONERROR is switched on. The whole request is limited to the sum of both timeouts, 30
// + 60 = 90 seconds by default.
HeadAnswer head(const std::string& url, const Options& options) {
    check_scheme(url, options);
    auto easy = curl_handles::make_easy();
    char error_buffer[CURL_ERROR_SIZE] = {};
    common_options(easy.get(), url, options, error_buffer);
    HeadAnswer answer;
    set(easy.get(), CURLOPT_NOBODY, 1L);
    set(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    set(easy.get(), CURLOPT_TIMEOUT, options.connect_timeout_seconds + options.stall_timeout_seconds);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &answer.headers);
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) fail(easy.get(), code, error_buffer, url);
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

namespace {

// One request, not following a redirect. Returns the redirect's target, or nothing once the
// answer itself has been delivered.
std::optional<std::string> fetch_once(const std::string& url, FetchContext& context) {
    const Options& options = *context.options;
    auto easy = curl_handles::make_easy();
    char error_buffer[CURL_ERROR_SIZE] = {};
    common_options(easy.get(), url, options, error_buffer);
    // receive asks this handle for the status. The pointer is valid only until this function
    // returns; the next hop sets it again.
    context.easy = easy.get();
    context.headers.clear();
    set(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    set(easy.get(), CURLOPT_FAILONERROR, 1L);
    set(easy.get(), CURLOPT_BUFFERSIZE, 512L * 1024);
    // Offset 1000 becomes the open-ended range "1000-". At 0 no range is sent and a plain GET goes
    // out.
    if (context.requested_offset > 0) set(easy.get(), CURLOPT_RANGE, std::to_string(context.requested_offset) + "-");
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &context.headers);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &context);
    set(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &progress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &context);
    const CURLcode code = curl_easy_perform(easy.get());
    // Must come before the check of `code`: an abort by receive also makes libcurl report a write
    // error, and `fail` would then hide the caller's own exception.
    if (context.failure) std::rethrow_exception(context.failure);
    if (code != CURLE_OK) fail(easy.get(), code, error_buffer, url);
    if (is_redirect(response_status(easy.get()))) {
        char* target = nullptr;  // already resolved against `url`
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &target);
        if (!target) {
            throw TransferError(FailureKind::invalid_answer, "A redirect without a target (" + url + ")");
        }
        // The target string belongs to the handle, so it is copied before `easy` is destroyed.
        return std::string(target);
    }
    if (!context.started) {
        // An empty body: nothing was written, so the start is told now.
        context.started = true;
        (*context.on_start)(start_of(context));
    }
    return std::nullopt;
}

}  // namespace

void fetch(const std::string& url, std::int64_t offset, std::int64_t max_bytes, const Options& options,
           const std::function<void(const FetchStart&)>& on_start,
           const std::function<void(std::string_view)>& on_data, const std::function<bool()>& cancelled) {
    check_scheme(url, options);
    FetchContext context;
    context.requested_offset = offset;
    context.max_bytes = max_bytes;
    context.options = &options;
    context.on_start = &on_start;
    context.on_data = &on_data;
    context.cancelled = &cancelled;
    // Redirects are followed here rather than by libcurl, so that each target is judged by the
    // same rule as the first address before anything is sent to it.
    std::string current = url;
    // `hop` counts the redirects already followed. With max_redirects at 5, five are followed and
    // the sixth throws; with 0 the first one does.
    for (long hop = 0;; ++hop) {
        auto target = fetch_once(current, context);
        if (!target) return;
        if (hop >= options.max_redirects) throw TransferError(FailureKind::invalid_answer, "Too many redirects (" + url + ")");
        if (!scheme_allowed(*target, options)) {
            throw TransferError(FailureKind::invalid_answer,
                                "Refusing a redirect to an address that is not https: " + *target + " (from " + current + ")");
        }
        current = std::move(*target);
    }
}

}  // namespace larkmoor::http_transfer
