#include "web/file_response.h"

#include "platform/mime_types.h"
#include "core/os_error.h"
#include "web/envelope.h"
#include "web/http_error.h"
#include "core/text.h"


#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace larkmoor::web {
namespace {

bool parse_u64(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    out = std::stoull(text);
    return true;
}

bool etag_matches(const std::string& header, const std::string& etag) {
    std::stringstream list(header);
    std::string item;
    auto strip_weak = [](std::string t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
    while (std::getline(list, item, ',')) {
        item = text::trim(item);
        if (item == "*" || strip_weak(item) == strip_weak(etag)) return true;
    }
    return false;
}

// Common conditional and range handling; `make_body` fills the body for a given slice.
template <typename MakeBody>
Response conditional(const Request& request, std::uint64_t size, const std::string& content_type,
                     const std::string& etag, std::int64_t mtime, MakeBody make_body) {
    Response r;
    r.content_type = content_type;
    r.set_header("ETag", etag);
    r.set_header("Last-Modified", http_date(mtime));
    r.set_header("Accept-Ranges", "bytes");
    r.set_header("Cache-Control", "no-cache");

    bool not_modified = false;
    if (auto inm = request.header("If-None-Match")) {
        not_modified = etag_matches(*inm, etag);
    } else if (auto ims = request.header("If-Modified-Since")) {
        auto since = parse_http_date(*ims);
        not_modified = since && mtime <= *since;
    }
    if (not_modified) {
        r.status = 304;
        r.content_type.clear();
        return r;
    }

    std::optional<ByteRange> range;
    if (auto header = request.header("Range")) {
        bool range_applies = true;
        if (auto if_range = request.header("If-Range")) {
            auto date = parse_http_date(*if_range);
            range_applies = date ? *date >= mtime : text::trim(*if_range) == etag;
        }
        if (range_applies) {
            try {
                range = parse_range(*header, size);
            } catch (const HttpError&) {
                Response unsatisfiable = envelope_err(reason_phrase(416), 416);
                unsatisfiable.set_header("Content-Range", "bytes */" + std::to_string(size));
                unsatisfiable.set_header("Accept-Ranges", "bytes");
                return unsatisfiable;
            }
        }
    }
    if (range) {
        r.status = 206;
        r.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                          "/" + std::to_string(size));
        make_body(r, range->first, range->last - range->first + 1);
    } else {
        r.status = 200;
        make_body(r, 0, size);
    }
    return r;
}

}  // namespace

std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
    std::string h = text::trim(header);
    if (h.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string spec = text::trim(h.substr(6));
    if (spec.find(',') != std::string::npos) return std::nullopt;  // several ranges: send it all
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = text::trim(spec.substr(0, dash));
    std::string b = text::trim(spec.substr(dash + 1));
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (a.empty()) {
        std::uint64_t suffix = 0;
        if (!parse_u64(b, suffix)) return std::nullopt;
        if (suffix == 0 || size == 0) throw HttpError(416);
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
    } else {
        if (!parse_u64(a, first)) return std::nullopt;
        if (b.empty()) {
            last = size == 0 ? 0 : size - 1;
        } else {
            if (!parse_u64(b, last)) return std::nullopt;
            if (last < first) throw HttpError(416);
            if (last >= size) last = size == 0 ? 0 : size - 1;
        }
        if (first >= size) throw HttpError(416);
    }
    return ByteRange{first, last};
}

std::string http_date(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

std::optional<std::int64_t> parse_http_date(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text::trim(text).c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (!end) return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm));
}

Response file_response(const Request& request, const std::filesystem::path& path, const std::string& content_type) {
    return file_response(request, OpenedFile::open(path), content_type);
}

Response file_response(const Request& request, std::shared_ptr<const OpenedFile> file, const std::string& content_type) {
    const std::filesystem::path& path = file->name();
    if (!file->is_regular()) throw OsError(EISDIR, os_error_text(EISDIR, path.string()));
    const std::uint64_t size = file->size();
    const std::int64_t mtime_ns = file->mtime_ns();
    const std::int64_t mtime = mtime_ns / 1000000000LL;
    std::ostringstream etag;
    etag << '"' << std::hex << mtime_ns << '-' << size << '-' << file->inode() << '"';
    const std::string type = content_type.empty() ? guess_mime_type(path) : content_type;
    return conditional(request, size, type, etag.str(), mtime, [&](Response& r, std::uint64_t offset, std::uint64_t len) {
        r.file = FileBody{path, file, offset, len};
    });
}

Response bytes_response(const Request& request, std::string bytes, const std::string& content_type,
                        const std::string& etag, std::int64_t last_modified) {
    const auto size = static_cast<std::uint64_t>(bytes.size());
    return conditional(request, size, content_type, etag, last_modified,
                       [&](Response& r, std::uint64_t offset, std::uint64_t len) {
                           r.body = bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
                       });
}

}  // namespace larkmoor::web
